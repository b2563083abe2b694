"use strict";
// A recorded value as the server describes it (see tavi/viewer/values.py),
// shown as text: long strings and long lists are folded behind "show all",
// and nested parts behind a disclosure, never cut without saying so.

const FOLD_CHARACTERS = 400;
const FOLD_ITEMS = 50;
const OPEN_DEPTH = 2;

function renderValue(value, depth = 0) {
  const [kind, ...rest] = value;
  switch (kind) {
    case "none": return el("span", { className: "const" }, "None");
    case "bool": return el("span", { className: "const" }, rest[0]);
    case "int":
    case "float": return el("span", { className: "num" }, rest[0]);
    case "str": return renderString(rest[0]);
    case "list": return renderEntries(`list (${count(rest[0].length, "item")})`, "[]", rest[0],
                                      (item, index) => [String(index), item], depth);
    case "dict": return renderEntries(`dict (${count(rest[0].length, "key")})`, "{}", rest[0],
                                      ([key, item]) => [key, item], depth);
    case "object": return renderEntries(rest[0], `${rest[0]}()`, rest[1], ([name, item]) => [name, item], depth, true);
    default: return el("span", {}, rest[0]);
  }
}

function count(n, what) {
  return `${n} ${what}${n === 1 ? "" : "s"}`;
}

function renderString(text) {
  if (text.length <= FOLD_CHARACTERS) return el("span", { className: "str" }, `"${text}"`);
  const shown = el("span", { className: "str" }, `"${text.slice(0, FOLD_CHARACTERS)}…`);
  const button = el("button", { type: "button", className: "show-all" },
                    `show all ${text.length} characters`);
  button.addEventListener("click", () => {
    shown.textContent = `"${text}"`;
    button.remove();
  });
  return el("span", {}, shown, button);
}

function renderEntries(title, empty, entries, split, depth, isObject = false) {
  if (entries.length === 0) return el("span", { className: isObject ? "class" : "const" }, empty);
  const box = el("details", {}, el("summary", {}, isObject ? el("span", { className: "class" }, title) : title));
  if (depth < OPEN_DEPTH) box.open = true;
  const body = el("div", {});
  const show = (upTo) => {
    body.replaceChildren(...entries.slice(0, upTo).map((entry, index) => {
      const [key, item] = split(entry, index);
      // Names (of fields, and the string keys of a dict such as the locals) as they are.
      const name = typeof key === "string" ? key : key[0] === "str" ? key[1] : null;
      const keyNode = name !== null ? el("span", { className: "key" }, name) : renderValue(key, depth + 1);
      return el("span", { className: "entry" }, keyNode, ": ", renderValue(item, depth + 1));
    }));
    if (upTo < entries.length) {
      body.append(el("button", { type: "button", className: "show-all", onclick: () => show(entries.length) },
                     `show all ${entries.length} (${entries.length - upTo} more)`));
    }
  };
  show(FOLD_ITEMS);
  box.append(body);
  return box;
}
