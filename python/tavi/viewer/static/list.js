"use strict";
// The trace list: newest first, a page at a time, filtered by text and source.

const PAGE = 50;
const state = (() => {
  const search = new URLSearchParams(location.search);
  return { text: search.get("text") || "", source: search.get("source") || "",
           offset: Math.max(0, parseInt(search.get("offset") || "0", 10) || 0) };
})();

const textInput = document.getElementById("filter-text");
const sourceSelect = document.getElementById("filter-source");
const status = document.getElementById("status");
const rows = document.querySelector("#traces tbody");

document.getElementById("filter").addEventListener("submit", (event) => {
  event.preventDefault();
  Object.assign(state, { text: textInput.value.trim(), source: sourceSelect.value, offset: 0 });
  load();
});
sourceSelect.addEventListener("change", () => {
  Object.assign(state, { text: textInput.value.trim(), source: sourceSelect.value, offset: 0 });
  load();
});
document.getElementById("newer").addEventListener("click", () => { state.offset = Math.max(0, state.offset - PAGE); load(); });
document.getElementById("older").addEventListener("click", () => { state.offset += PAGE; load(); });

async function load() {
  history.replaceState(null, "", `/?${query({ text: state.text, source: state.source, offset: state.offset || "" })}`);
  textInput.value = state.text;
  status.textContent = "Loading…";
  let answer;
  try {
    answer = await getJSON(`/api/traces?${query({ ...state, limit: PAGE })}`);
  } catch (error) {
    status.textContent = `Could not list the traces: ${error.message}`;
    return;
  }
  fillSources(answer.sources);
  rows.replaceChildren(...answer.traces.map(row));
  const shown = answer.traces.length;
  status.textContent = answer.total === 0
    ? (state.text || state.source ? "No trace matches." : "No traces stored yet.")
    : `Traces ${state.offset + 1}–${state.offset + shown} of ${answer.total}, newest first.`;
  document.getElementById("newer").disabled = state.offset === 0;
  document.getElementById("older").disabled = state.offset + shown >= answer.total;
  document.getElementById("page").textContent = answer.total ? `page ${Math.floor(state.offset / PAGE) + 1} of ${Math.ceil(answer.total / PAGE)}` : "";
}

function fillSources(sources) {
  const options = [el("option", { value: "" }, "every source"),
                   ...sources.map((source) => el("option", { value: source }, source))];
  sourceSelect.replaceChildren(...options);
  sourceSelect.value = state.source;
}

function row(trace) {
  // A row written by hand may have no trace id: nothing names it to open.
  const link = trace.trace_id === null
    ? el("span", { className: "trace-description" }, trace.description)
    : el("a", { href: `/trace/${encodeURIComponent(trace.trace_id)}`, className: "trace-description" },
         trace.description);
  const first = el("td", {}, link, el("div", { className: "muted mono" }, trace.trace_id ?? "(no trace id)"));
  if (trace.unreadable) {
    first.append(el("div", { className: "unreadable" }, `unreadable: ${trace.unreadable}`));
  }
  const sql = trace.sql_count ? `${trace.sql_count} (${formatMs(trace.sql_ms)})` : "0";
  return el("tr", { className: trace.unreadable ? "trace unreadable-trace" : "trace", "data-trace-id": trace.trace_id },
            first, el("td", {}, trace.source || ""), el("td", { className: "number" }, trace.threads),
            el("td", { className: "number" }, trace.records), el("td", { className: "number" }, sql),
            el("td", {}, trace.stored_at));
}

load();
