"use strict";
// Shared by the pages. Everything from the traced program is put in the
// page as text (textContent), never as markup.

function el(tag, attributes, ...children) {
  const node = document.createElement(tag);
  for (const [name, value] of Object.entries(attributes || {})) {
    if (value === null || value === undefined || value === false) continue;
    if (name === "className") node.className = value;
    else if (name.startsWith("on")) node.addEventListener(name.slice(2), value);
    else node.setAttribute(name, value === true ? "" : String(value));
  }
  for (const child of children) {
    if (child === null || child === undefined) continue;
    node.append(child instanceof Node ? child : String(child));
  }
  return node;
}

async function getJSON(url) {
  const response = await fetch(url, { headers: { Accept: "application/json" } });
  let answer;
  try {
    answer = await response.json();
  } catch (error) {
    throw new Error(`${response.status} ${response.statusText}`);
  }
  if (!response.ok) throw new Error(answer.error || `${response.status} ${response.statusText}`);
  return answer;
}

function query(parameters) {
  const search = new URLSearchParams();
  for (const [name, value] of Object.entries(parameters)) {
    if (value !== null && value !== undefined && value !== "") search.set(name, String(value));
  }
  return search.toString();
}

// As the command line shows a thread: its name (the server gives one to
// every thread) and native id.
function threadTitle(thread) {
  return thread.native_id === null || thread.native_id === undefined
    ? thread.name : `${thread.name} (native id ${thread.native_id})`;
}

function formatMs(ms) {
  if (ms === null || ms === undefined) return "";
  const size = Math.abs(ms);
  if (size >= 1000) return `${(ms / 1000).toFixed(2)} s`;
  if (size >= 10) return `${ms.toFixed(1)} ms`;
  if (size >= 0.1) return `${ms.toFixed(2)} ms`;
  return `${(ms * 1000).toFixed(1)} µs`;
}

function showError(container, error) {
  container.replaceChildren(el("p", { className: "banner" }, String(error.message || error)));
}
