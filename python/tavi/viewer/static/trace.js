"use strict";
// A trace page: the timeline, the call tree (children fetched when a node is
// expanded, a page at a time), the details of the selected call, and the
// SQL, exception, log and outbound HTTP panels, whose entries lead to their
// call in the tree.

const TRACE_ID = decodeURIComponent(location.pathname.slice("/trace/".length));
const API = `/api/traces/${encodeURIComponent(TRACE_ID)}`;
const CHILDREN_PAGE = 200;
const LIST_PAGE = 100;

const treeItems = new Map(); // "thread:node" → its TreeItem
const rootLists = new Map(); // thread key → the ChildList of its outermost nodes
let timeline = null;
let selectedLabel = null;
let selection = 0; // so that an older answer does not replace a newer selection

async function start() {
  let overview;
  try {
    overview = await getJSON(API);
  } catch (error) {
    showError(document.querySelector("main"), error);
    return;
  }
  const summary = overview.summary;
  document.title = `tavi: ${summary.description}`;
  document.getElementById("trace-title").textContent = summary.description;
  document.getElementById("trace-facts").textContent = [
    summary.source, `stored ${summary.stored_at}`, `${summary.threads} thread${summary.threads === 1 ? "" : "s"}`,
    `${summary.records} records`, `${summary.sql_count} SQL (${formatMs(summary.sql_ms) || "0 ms"})`,
    summary.duration_ms !== null ? `${formatMs(summary.duration_ms)} long` : null, `trace ${summary.trace_id}`,
  ].filter(Boolean).join(" · ");
  if (overview.unreadable) {
    const banner = document.getElementById("unreadable");
    banner.textContent = `Part of this trace is unreadable: ${overview.unreadable}. What was read before it is shown.`;
    banner.hidden = false;
  }
  for (const [name, count] of Object.entries(overview.counts)) {
    const badge = document.getElementById(`count-${name}`);
    if (badge) badge.textContent = `(${count})`;
  }
  timeline = new Timeline(document.getElementById("timeline"), TRACE_ID, overview.threads, overview.span_ms, select);
  document.getElementById("timeline-reset").addEventListener("click", () => timeline.reset());
  buildTree(overview.threads);
  openFirstCall(overview.threads);
  setUpTabs();
  loadSql();
  for (const category of ["exceptions", "logs", "http"]) loadNotable(category);
}

// The call tree.

function buildTree(threads) {
  const top = el("ul", { role: "tree" });
  document.getElementById("tree").replaceChildren(top);
  for (const thread of threads) {
    const list = new ChildList(thread.key, -1);
    rootLists.set(thread.key, list);
    top.append(el("li", { className: "thread-root" },
                  el("div", { className: "tree-row" }, el("strong", {}, threadTitle(thread))),
                  list.element));
    list.loadFrom(0);
  }
}

class ChildList {
  constructor(thread, node) {
    this.thread = thread;
    this.node = node;
    this.element = el("ul", { role: "group" });
    this.loaded = null; // resolves once the first page is in
  }

  loadFrom(offset) {
    this.loaded = this.loaded || this.fetchPage(offset, null);
    return this.loaded;
  }

  async fetchPage(offset, gap) {
    const answer = await getJSON(`${API}/children?${query({ thread: this.thread, node: this.node, offset, limit: CHILDREN_PAGE })}`);
    const items = answer.items.map((item, index) => new TreeItem(item, offset + index));
    const parts = [];
    const from = gap ? Number(gap.dataset.from) : 0;
    const to = gap ? Number(gap.dataset.to) : answer.total;
    if (offset > from) parts.push(this.gap(from, offset));
    parts.push(...items.map((item) => item.element));
    const end = offset + items.length;
    if (end < to) parts.push(this.gap(end, to));
    if (gap) gap.replaceWith(...parts);
    else this.element.replaceChildren(...parts);
    if (!gap && answer.total === 0) this.element.append(el("li", { className: "empty" }, "nothing recorded"));
  }

  gap(from, to) {
    const button = el("button", { type: "button", className: "more" }, `show ${to - from} more`);
    const item = el("li", { className: "gap", "data-from": from, "data-to": to }, button);
    button.addEventListener("click", () => this.fetchPage(from, item));
    return item;
  }

  // The child with this number among its siblings, fetched if need be.
  async child(number) {
    await this.loaded;
    for (const gap of this.element.querySelectorAll(":scope > li.gap")) {
      if (Number(gap.dataset.from) <= number && number < Number(gap.dataset.to)) {
        await this.fetchPage(Math.max(Number(gap.dataset.from), number - 20), gap);
        break;
      }
    }
  }
}

class TreeItem {
  constructor(item, number) {
    this.item = item;
    this.children = null;
    const key = `${item.thread}:${item.node}`;
    treeItems.set(key, this);
    this.toggle = el("button", { type: "button", className: "tree-toggle", "aria-label": "expand" },
                     item.has_children ? "▸" : "");
    if (!item.has_children) this.toggle.disabled = true;
    this.label = el("button", { type: "button", className: "tree-label", "data-node": item.node,
                                "data-thread": item.thread, title: item.name },
                    item.kind !== "frame" ? el("span", { className: `kind kind-${item.kind}` }, item.kind) : null,
                    " ", item.name,
                    item.raised ? el("span", { className: "raised-mark" }, " ⚠ raised") : null,
                    item.open ? el("span", { className: "muted" }, " (still running)") : null,
                    !item.call_recorded ? el("span", { className: "muted" }, " (call not recorded)") : null);
    this.element = el("li", { className: "tree-item", role: "treeitem", "data-number": number },
                      el("div", { className: "tree-row" }, this.toggle, this.label,
                         el("span", { className: "tree-duration" }, formatMs(item.duration_ms))));
    this.toggle.addEventListener("click", () => (this.expanded() ? this.collapse() : this.expand()));
    this.label.addEventListener("click", () => select(item.thread, item.node));
  }

  expanded() {
    return this.children !== null && !this.children.element.hidden;
  }

  expand() {
    if (!this.item.has_children) return Promise.resolve();
    if (this.children === null) {
      this.children = new ChildList(this.item.thread, this.item.node);
      this.element.append(this.children.element);
      this.children.loadFrom(0);
    }
    this.children.element.hidden = false;
    this.toggle.textContent = "▾";
    this.toggle.setAttribute("aria-label", "collapse");
    return this.children.loaded;
  }

  collapse() {
    this.children.element.hidden = true;
    this.toggle.textContent = "▸";
    this.toggle.setAttribute("aria-label", "expand");
  }
}

// The tree opens at the first call of the program's own functions (the first
// thread's that has one), with what it called.
async function openFirstCall(threads) {
  const thread = threads.find((candidate) => candidate.first_call);
  if (!thread) return;
  const item = await reveal(thread.key, thread.first_call);
  if (item) await item.expand();
}

// Opens the tree down to a node: path is [[node, number among its siblings], ...] from the outermost.
async function reveal(thread, path) {
  let list = rootLists.get(String(thread));
  for (const [index, [node, number]] of path.entries()) {
    await list.child(number);
    const item = treeItems.get(`${thread}:${node}`);
    if (!item) return null;
    if (index === path.length - 1) return item;
    await item.expand();
    list = item.children;
  }
  return null;
}

// The details panel.

async function select(thread, node) {
  const mine = ++selection;
  const panel = document.getElementById("details");
  let call;
  try {
    call = await getJSON(`${API}/call?${query({ thread, node })}`);
  } catch (error) {
    if (mine === selection) showError(panel, error);
    return;
  }
  if (mine !== selection) return;
  showDetails(panel, call);
  timeline.show(call.thread, call.node, call.start_ms, call.stop_ms);
  const item = await reveal(call.thread, call.path);
  if (mine !== selection || !item) return;
  if (selectedLabel) selectedLabel.classList.remove("selected");
  selectedLabel = item.label;
  selectedLabel.classList.add("selected");
  selectedLabel.scrollIntoView({ block: "nearest" });
}

function showDetails(panel, call) {
  const facts = el("dl", { className: "facts" });
  for (const [label, text] of call.facts) facts.append(el("dt", {}, label), el("dd", { className: "fact" }, text));
  const sections = call.sections.map(([title, value]) =>
    el("div", { className: "value-section" }, el("h4", {}, title), el("div", { className: "value" }, renderValue(value))));
  panel.replaceChildren(el("h3", { id: "details-title" }, call.title), facts, ...sections);
  panel.dataset.thread = call.thread;
  panel.dataset.node = call.node;
}

// The panels under the tree.

function setUpTabs() {
  const tabs = document.querySelectorAll(".tabs button");
  for (const tab of tabs) {
    tab.addEventListener("click", () => {
      for (const other of tabs) {
        other.setAttribute("aria-selected", String(other === tab));
        document.getElementById(`panel-${other.dataset.panel}`).hidden = other !== tab;
      }
    });
  }
}

function callLink(thread, node, text, className = "link") {
  return el("button", { type: "button", className, onclick: () => select(thread, node) }, text);
}

function siteText(site) {
  if (!site) return "no recorded frame";
  return `${site.function} (${site.path}${site.line === null || site.line === undefined ? "" : `:${site.line}`})`;
}

async function loadSql() {
  const panel = document.getElementById("panel-sql");
  let answer;
  try {
    answer = await getJSON(`${API}/sql?${query({ limit: LIST_PAGE })}`);
  } catch (error) {
    showError(panel, error);
    return;
  }
  if (answer.count === 0) {
    panel.replaceChildren(el("p", { className: "empty" }, "No SQL statements in this trace."));
    return;
  }
  const parts = [el("p", {}, `${answer.count} statements, ${formatMs(answer.total_ms) || "0 ms"} in all.`)];
  for (const repeated of answer.repeated) {
    parts.push(el("div", { className: "n-plus-one" },
      el("strong", {}, "N+1 queries: "),
      `the same statement ran ${repeated.count} times from ${siteText(repeated.site)}, ${formatMs(repeated.total_ms)} in all. `,
      callLink(repeated.example.thread, repeated.example.node, "Show the first"),
      el("div", { className: "sql" }, repeated.shape)));
  }
  parts.push(el("h3", {}, "Identical statements: the same text and parameters"),
             answer.identical.length ? statementTable(answer.identical, true)
                                     : el("p", { className: "empty" }, "None: no statement ran twice with the same parameters."));
  parts.push(el("h3", {}, "Similar statements: the same shape, whatever the values"),
             answer.similar.length ? shapeTable(answer.similar)
                                   : el("p", { className: "empty" }, "None: no two statements have the same shape."));
  const every = statementTable(answer.statements, false);
  parts.push(el("h3", {}, `Every statement, in order`), every);
  if (answer.statements.length < answer.count) parts.push(moreStatements(every, answer.statements.length, answer.count));
  panel.replaceChildren(...parts);
}

function statementTable(statements, grouped) {
  const head = [...(grouped ? ["Times", "Total"] : ["Duration"]), "Statement", "Parameters", "Issued by"];
  const body = el("tbody", {}, ...statements.map((statement) => statementRow(statement, grouped)));
  return el("table", { className: grouped ? "sql-groups" : "sql-statements" },
            el("thead", {}, el("tr", {}, ...head.map((title) => el("th", {}, title)))), body);
}

function statementRow(statement, grouped) {
  const cells = grouped ? [el("td", { className: "number" }, statement.count), el("td", {}, formatMs(statement.total_ms))]
                        : [el("td", {}, formatMs(statement.duration_ms))];
  cells.push(el("td", {}, callLink(statement.thread, statement.node, statement.sql ?? "(statement not recorded)", "link sql")),
             el("td", { className: "sql params" }, statement.params ?? "not recorded"),
             el("td", {}, siteText(statement.site)));
  return el("tr", {}, ...cells);
}

function shapeTable(groups) {
  const rows = groups.map((group) => el("tr", {},
    el("td", { className: "number" }, group.count), el("td", {}, formatMs(group.total_ms)),
    el("td", {}, callLink(group.example.thread, group.example.node, group.shape, "link sql"))));
  return el("table", { className: "sql-similar" },
            el("thead", {}, el("tr", {}, ...["Times", "Total", "Shape (the first of them)"].map((title) => el("th", {}, title)))),
            el("tbody", {}, ...rows));
}

function moreStatements(table, offset, count) {
  const button = el("button", { type: "button", className: "more" }, `show more (${count - offset} left)`);
  button.addEventListener("click", async () => {
    const answer = await getJSON(`${API}/sql?${query({ offset, limit: LIST_PAGE })}`);
    table.tBodies[0].append(...answer.statements.map((statement) => statementRow(statement, false)));
    offset += answer.statements.length;
    if (offset < count) button.textContent = `show more (${count - offset} left)`;
    else button.remove();
  });
  return button;
}

async function loadNotable(category, offset = 0, list = null) {
  const panel = document.getElementById(`panel-${category}`);
  let answer;
  try {
    answer = await getJSON(`${API}/notable?${query({ category, offset, limit: LIST_PAGE })}`);
  } catch (error) {
    showError(panel, error);
    return;
  }
  if (answer.total === 0) {
    panel.replaceChildren(el("p", { className: "empty" }, `No ${category === "http" ? "outbound HTTP calls" : category} in this trace.`));
    return;
  }
  if (list === null) {
    list = el("ol", { className: `notable notable-${category}` });
    panel.replaceChildren(list);
  }
  list.append(...answer.items.map((item) => el("li", {}, callLink(item.thread, item.node, item.text))));
  const end = offset + answer.items.length;
  if (end < answer.total) {
    const more = el("button", { type: "button", className: "more" }, `show more (${answer.total - end} left)`);
    more.addEventListener("click", () => { more.remove(); loadNotable(category, end, list); });
    panel.append(more);
  }
}

start();
