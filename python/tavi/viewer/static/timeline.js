"use strict";
// The timeline: one canvas per thread, calls as bars nested by depth. The
// server answers for the visible window only, with calls too short to see
// merged into grey bars; panning and zooming redraw what is held, then ask
// again for the new window.

const ROW = 16;
const AXIS = 18;
const COLORS = {
  frame: "#7aa6e8", sql: "#e8a95c", template: "#9bd18a", http_request: "#c79be0",
  django_request: "#e8d35c", celery_task: "#e0b3c9", huey_task: "#e0b3c9", start_test: "#e8d35c",
};

class Timeline {
  constructor(container, traceId, threads, spanMs, onSelect) {
    this.traceId = traceId;
    this.onSelect = onSelect;
    this.span = spanMs > 0 ? spanMs : 1;
    this.view = { from: 0, to: this.span };
    this.selected = null;
    this.container = container;
    this.axis = el("canvas", { className: "axis", height: AXIS });
    container.replaceChildren(this.axis);
    this.rows = threads.filter((thread) => thread.depth > 0).map((thread) => {
      const canvas = el("canvas", { "data-thread": thread.key, "data-bars": 0 });
      container.append(el("div", { className: "thread-row" },
                          el("div", { className: "thread-name" }, `${threadTitle(thread)} · ${thread.nodes} calls and events`),
                          canvas));
      const row = { thread, canvas, answer: null, request: null, depth: Math.min(thread.depth, 200) };
      this.listen(row);
      return row;
    });
    if (this.rows.length === 0) container.append(el("p", { className: "empty" }, "No calls recorded."));
    new ResizeObserver(() => this.refresh()).observe(container);
  }

  reset() {
    this.setView(0, this.span);
  }

  // Shows a call: selected, and inside the window.
  show(threadKey, node, start, stop) {
    this.selected = { thread: String(threadKey), node };
    if (start !== null && start !== undefined && (stop < this.view.from || start > this.view.to)) {
      const width = this.view.to - this.view.from;
      const middle = (start + (stop ?? start)) / 2;
      this.setView(middle - width / 2, middle + width / 2);
    } else {
      this.draw();
    }
  }

  setView(from, to) {
    const width = Math.min(Math.max(to - from, 1e-6), this.span * 1.2);
    from = Math.min(Math.max(from, -this.span * 0.1), this.span * 1.1 - width);
    this.view = { from, to: from + width };
    this.draw();
    clearTimeout(this.pending);
    this.pending = setTimeout(() => this.fetchAll(), 80);
  }

  refresh() {
    this.draw();
    this.fetchAll();
  }

  fetchAll() {
    for (const row of this.rows) this.fetchRow(row);
  }

  async fetchRow(row) {
    const width = row.canvas.clientWidth || 800;
    const { from, to } = this.view;
    if (row.request) row.request.abort();
    row.request = new AbortController();
    const url = `/api/traces/${encodeURIComponent(this.traceId)}/timeline?` +
                query({ thread: row.thread.key, from, to, width });
    try {
      const response = await fetch(url, { signal: row.request.signal });
      const answer = await response.json();
      if (!response.ok) throw new Error(answer.error || response.statusText);
      row.answer = answer;
      this.drawRow(row);
    } catch (error) {
      if (error.name !== "AbortError") row.canvas.title = `Could not load the timeline: ${error.message}`;
    }
  }

  draw() {
    // The window shown, for whoever looks at the page from outside (the tests).
    this.container.dataset.from = String(this.view.from);
    this.container.dataset.to = String(this.view.to);
    this.drawAxis();
    for (const row of this.rows) this.drawRow(row);
  }

  context(canvas, height) {
    const ratio = window.devicePixelRatio || 1;
    const width = canvas.clientWidth || 800;
    canvas.style.height = `${height}px`;
    canvas.width = Math.round(width * ratio);
    canvas.height = Math.round(height * ratio);
    const context = canvas.getContext("2d");
    context.setTransform(ratio, 0, 0, ratio, 0, 0);
    context.font = "11px system-ui, sans-serif";
    context.textBaseline = "middle";
    return [context, width];
  }

  drawAxis() {
    const [context, width] = this.context(this.axis, AXIS);
    const { from, to } = this.view;
    const step = niceStep((to - from) / Math.max(1, width / 110));
    context.fillStyle = "#667085";
    context.strokeStyle = "#d7dce4";
    for (let tick = Math.ceil(from / step) * step; tick <= to; tick += step) {
      const x = ((tick - from) / (to - from)) * width;
      context.beginPath();
      context.moveTo(x + 0.5, AXIS - 5);
      context.lineTo(x + 0.5, AXIS);
      context.stroke();
      context.fillText(Math.abs(tick) < step / 1e6 ? "0" : formatMs(tick), x + 3, AXIS / 2 - 1);
    }
  }

  drawRow(row) {
    const [context, width] = this.context(row.canvas, row.depth * ROW);
    const { from, to } = this.view;
    const scale = width / (to - from);
    const x = (ms) => (ms - from) * scale;
    const bars = [];
    if (row.answer) {
      context.fillStyle = "#aab3bf";
      for (const [depth, start, stop] of row.answer.merged) {
        if (depth >= row.depth) continue;
        context.fillRect(x(start), depth * ROW + 1, Math.max(1, x(stop) - x(start)), ROW - 2);
      }
      for (const call of row.answer.calls) {
        const [node, depth, start, stop, label, kind, flags] = call;
        if (depth >= row.depth) continue;
        const left = x(start);
        const barWidth = Math.max(1, x(stop) - left);
        const top = depth * ROW + 1;
        context.fillStyle = COLORS[kind] || "#b9c1cc";
        context.fillRect(left, top, barWidth, ROW - 2);
        if (flags & 1) {
          context.fillStyle = "#d9534f";
          context.fillRect(left, top + ROW - 5, barWidth, 3);
        }
        const selected = this.selected && this.selected.thread === row.thread.key && this.selected.node === node;
        if (selected) {
          context.strokeStyle = "#1d2330";
          context.lineWidth = 2;
          context.strokeRect(left + 1, top + 1, Math.max(1, barWidth - 2), ROW - 4);
        }
        if (barWidth > 30) {
          const textLeft = Math.max(left, 0) + 3;
          context.save();
          context.beginPath();
          context.rect(textLeft, top, Math.min(left + barWidth, width) - textLeft - 2, ROW - 2);
          context.clip();
          context.fillStyle = "#1d2330";
          context.fillText(label, textLeft, top + ROW / 2 - 1);
          context.restore();
        }
        bars.push({ node, depth, left, right: left + barWidth, start, stop });
      }
    }
    row.bars = bars;
    row.canvas.dataset.bars = String(bars.length + (row.answer ? row.answer.merged.length : 0));
  }

  listen(row) {
    const canvas = row.canvas;
    canvas.addEventListener("wheel", (event) => {
      event.preventDefault();
      const rect = canvas.getBoundingClientRect();
      const { from, to } = this.view;
      const at = from + ((event.clientX - rect.left) / rect.width) * (to - from);
      const factor = Math.pow(1.0015, event.deltaY);
      this.setView(at - (at - from) * factor, at + (to - at) * factor);
    }, { passive: false });
    canvas.addEventListener("mousedown", (event) => {
      const rect = canvas.getBoundingClientRect();
      const origin = { x: event.clientX, view: { ...this.view }, moved: false };
      canvas.classList.add("dragging");
      const move = (moveEvent) => {
        const dx = moveEvent.clientX - origin.x;
        if (Math.abs(dx) > 3) origin.moved = true;
        if (!origin.moved) return;
        const shift = (dx / rect.width) * (origin.view.to - origin.view.from);
        this.setView(origin.view.from - shift, origin.view.to - shift);
      };
      const up = (upEvent) => {
        window.removeEventListener("mousemove", move);
        window.removeEventListener("mouseup", up);
        canvas.classList.remove("dragging");
        if (!origin.moved) this.click(row, upEvent.clientX - rect.left, upEvent.clientY - rect.top);
      };
      window.addEventListener("mousemove", move);
      window.addEventListener("mouseup", up);
    });
  }

  click(row, x, y) {
    const depth = Math.floor(y / ROW);
    const hit = (row.bars || []).find((bar) => bar.depth === depth && bar.left - 1 <= x && x <= bar.right + 1);
    if (!hit) return;
    this.selected = { thread: row.thread.key, node: hit.node };
    this.draw();
    this.onSelect(row.thread.key, hit.node);
  }
}

function niceStep(rough) {
  const power = Math.pow(10, Math.floor(Math.log10(rough)));
  for (const factor of [1, 2, 5, 10]) {
    if (factor * power >= rough) return factor * power;
  }
  return 10 * power;
}
