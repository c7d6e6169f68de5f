// By hand: the gallery's wheel scroll over 10,000 assets beside the same scroll over 100, frames
// counted from a Chromium trace of a second pass; the cells in the document, and the previews
// fetched during the first pass and after a jump to the middle of the list.
//   LUMETTO_PROGRAM=… MCP_TEST_SERVER=… node scroll.bench.mjs [seconds]
import { execFileSync } from 'node:child_process';
import { launchBrowser, libraryFixture, startApp } from './harness.mjs';

const seconds = Number(process.argv[2] ?? '10');
const browser = await launchBrowser();

// The fixture's photos and video, then copies of its first photo up to `count` assets.
function library(count) {
  const base = libraryFixture();
  const photo = base.fixture.assets[0];
  for (let i = base.fixture.assets.length; i < count; i++) {
    base.fixture.assets.push({ ...photo, key: `x${i}`, file_name: `x${i}.jpg`,
                               taken_at: `2020-01-01 ${String(Math.floor(i / 3600) % 24).padStart(2, '0')}:` +
                                         `${String(Math.floor(i / 60) % 60).padStart(2, '0')}:` +
                                         `${String(i % 60).padStart(2, '0')}` });
  }
  return base;
}

// Watches every animation frame: the most cells in the document beside the allowance (the most
// rows that can cross the view, plus six, times the columns), and each drawn cell's index by
// its place.
function watchGrid() {
  const cells = () => [...document.querySelectorAll('img[src*="/preview/"]')].map((img) => img.closest('div.group'));
  const first = cells()[0];
  const scroller = first.parentElement.parentElement;
  const state = { most: 0, drawn: {}, running: true };
  window.gridWatch = state;
  const tick = () => {
    const all = cells();
    const lefts = new Set(all.map((cell) => cell.style.left));
    const columns = lefts.size;
    const pitch = all[0].offsetHeight + 3;
    state.most = Math.max(state.most, all.length);
    state.allowance = (Math.ceil(scroller.clientHeight / pitch) + 1 + 6) * columns;
    for (const cell of all) {
      const id = cell.querySelector('img').src.match(/\/preview\/([^?]+)/)[1];
      state.drawn[id] = Math.round(parseFloat(cell.style.top) / pitch) * columns +
                        Math.round(parseFloat(cell.style.left) / pitch);
    }
    state.columns = columns;
    state.pitch = pitch;
    if (state.running) requestAnimationFrame(tick);
  };
  requestAnimationFrame(tick);
}

// The page's compositor frames between the two marks: presented, dropped, and the p95 time
// between presented frames.
function frames(trace) {
  const events = JSON.parse(trace.toString()).traceEvents;
  const mark = (message) => events.find((e) => e.name === 'TimeStamp' && e.args?.data?.message === message).ts;
  const from = mark('scroll-start');
  const to = mark('scroll-end');
  const reports = events.filter((e) => e.name === 'PipelineReporter' && e.ph === 'b' && e.args?.frame_reporter);
  // The renderer's reports: its process is the one that scrolled.
  const pid = reports.find((e) => e.args.frame_reporter.scroll_state !== 'SCROLL_NONE')?.pid;
  const inside = reports.filter((e) => e.pid === pid && e.ts >= from && e.ts <= to);
  const states = {};
  for (const e of inside) states[e.args.frame_reporter.state] = (states[e.args.frame_reporter.state] ?? 0) + 1;
  const presented = inside.filter((e) => e.args.frame_reporter.state.startsWith('STATE_PRESENTED'))
    .map((e) => e.ts).sort((a, b) => a - b);
  const gaps = presented.slice(1).map((ts, i) => (ts - presented[i]) / 1000).sort((a, b) => a - b);
  return { states, presented: presented.length, dropped: states.STATE_DROPPED ?? 0,
           p95: gaps[Math.floor(gaps.length * 0.95)], ms: (to - from) / 1000 };
}

async function run(count) {
  const app = await startApp({ library: library(count) });
  try {
    const page = await app.open(browser, '/', { contextOptions: { viewport: { width: 1280, height: 800 } } });
    await page.locator('img[src*="/preview/"]').first().waitFor({ timeout: 60000 });
    await page.waitForLoadState('networkidle');
    const fetched = [];
    page.on('request', (request) => {
      const id = request.url().match(/\/preview\/([^?]+)\?size=400/)?.[1];
      if (id) fetched.push(id);
    });
    await page.evaluate(watchGrid);
    const grid = await page.locator('img[src*="/preview/"]').first().boundingBox();
    await page.mouse.move(grid.x + 100, grid.y + 100);

    // A wheel step of 200 px every 50 ms, turning back at either end.
    const scroll = async () => {
      const started = Date.now();
      let direction = 1;
      let steps = 0;
      while (steps * 50 < seconds * 1000) {
        const due = started + steps * 50 - Date.now();
        if (due > 0) await page.waitForTimeout(due);
        await page.mouse.wheel(0, direction * 200);
        if (++steps % 4 === 0) {
          const at = await page.evaluate(() => {
            const s = document.querySelector('img[src*="/preview/"]').closest('div.group').parentElement.parentElement;
            return { top: s.scrollTop, end: s.scrollHeight - s.clientHeight };
          });
          if (direction > 0 && at.top >= at.end - 2) direction = -1;
          else if (direction < 0 && at.top <= 2) direction = 1;
        }
      }
      return steps;
    };
    // The first pass fetches the previews, so the server renders them once; the traced second
    // pass over the same rows measures the page.
    await scroll();
    await page.evaluate(() => {
      document.querySelector('img[src*="/preview/"]').closest('div.group').parentElement.parentElement.scrollTop = 0;
    });
    await page.waitForTimeout(1000);
    const scrolled = [...fetched];
    await browser.startTracing(page, { categories: ['cc', 'benchmark', 'devtools.timeline',
                                                     'disabled-by-default-devtools.timeline.frame'] });
    await page.waitForTimeout(300);
    await page.evaluate(() => console.timeStamp('scroll-start'));
    const steps = await scroll();
    await page.evaluate(() => console.timeStamp('scroll-end'));
    await page.waitForTimeout(300);
    const seen = frames(await browser.stopTracing());

    // A jump to the middle: the previews asked for from then on belong to that band.
    fetched.length = 0;
    const band = await page.evaluate(async () => {
      const s = document.querySelector('img[src*="/preview/"]').closest('div.group').parentElement.parentElement;
      s.scrollTop = Math.floor(s.scrollHeight / 2);
      await new Promise((resolve) => setTimeout(resolve, 1500));
      const { columns, pitch } = window.gridWatch;
      const first = Math.max(0, Math.floor(s.scrollTop / pitch) - 3) * columns;
      const end = (Math.ceil((s.scrollTop + s.clientHeight) / pitch) + 3) * columns;
      return { first, end };
    });
    await page.waitForTimeout(500);
    const watch = await page.evaluate(() => {
      window.gridWatch.running = false;
      return window.gridWatch;
    });
    const outside = fetched.filter((id) => !(watch.drawn[id] >= band.first && watch.drawn[id] < band.end));
    const undrawn = scrolled.filter((id) => watch.drawn[id] === undefined);
    await page.context().close();
    return {
      count, steps, ...seen,
      cells: { most: watch.most, allowance: watch.allowance, columns: watch.columns },
      previews: { duringScroll: new Set(scrolled).size, neverDrawn: undrawn.length },
      jump: { band, fetched: fetched.length, outside: outside.length },
    };
  } finally {
    await app.stop();
  }
}

const small = await run(100);
const large = await run(10000);
for (const result of [small, large]) {
  console.log(`${result.count} assets, ${result.steps} wheel steps in ${result.ms.toFixed(0)} ms: ` +
              `${result.presented} frames presented, ${result.dropped} dropped, p95 frame time ` +
              `${result.p95.toFixed(1)} ms; frame states ${JSON.stringify(result.states)}`);
  console.log(`  cells: at most ${result.cells.most}, allowed ${result.cells.allowance} ` +
              `(${result.cells.columns} columns)`);
  console.log(`  previews during the first pass: ${result.previews.duringScroll}, ${result.previews.neverDrawn} never drawn; ` +
              `after the jump to [${result.jump.band.first}, ${result.jump.band.end}): ${result.jump.fetched} fetched, ` +
              `${result.jump.outside} outside the band`);
}
console.log(`p95 ratio ${(large.p95 / small.p95).toFixed(2)}; dropped ${large.dropped} vs ${small.dropped}`);
console.log(execFileSync('uptime').toString().trim());
await browser.close();
