"use strict";
// What a person sees and does in the real program, read from the screen: the image fitted to the
// viewport at two window sizes, a real wheel notch and a real drag beside the image, a PDF report
// shown in its frame, readable library and viewer texts, the layouts at 1280x800 and 800x600, the
// user guide's contents and the failure card. One launch serves every check.
const test = require("node:test");
const assert = require("node:assert/strict");
const path = require("node:path");
const { launch, makeHome, delay } = require("./lib/harness");
const xdo = require("./lib/xdo");
const { decodePng } = require("./lib/png");
const { seriesFile, writeFile, LOAD_FOLDER, OPEN_SERIES, WAIT_IDLE } = require("../web/helpers/image_e2e.js");
const { SYNTAX } = require("../web/helpers/dicom-writer.js");

const STUDY = "1.2.826.0.1.3680043.10.1511.80";
const SMALL = `${STUDY}.1`;
const LARGE = `${STUDY}.2`;
const BROKEN = `${STUDY}.3`;

// Four vertical bands of HU 0, 100, -1000 and 1000 (drawn 102, 166, 0 and 255 at 40/400).
function bands(size) {
  const hu = [0, 100, -1000, 1000];
  return Uint16Array.from({ length: size * size }, (_, i) => hu[Math.floor(((i % size) * 4) / size)] + 1024);
}

function writeFixtures(dir) {
  const ct = [
    { tag: "x00281050", vr: "DS", value: "40" }, { tag: "x00281051", vr: "DS", value: "400" },
    { tag: "x00281052", vr: "DS", value: "-1024" }, { tag: "x00281053", vr: "DS", value: "1" },
  ];
  for (let i = 1; i <= 3; i += 1) {
    writeFile(dir, `small${i}.dcm`, seriesFile({ study: STUDY, series: SMALL, sop: `${SMALL}.${i}`, instance: i, rows: 64, cols: 64,
      samples: bands(64), bitsStored: 12, description: "Small 64", extra: ct }));
  }
  writeFile(dir, "large1.dcm", seriesFile({ study: STUDY, series: LARGE, sop: `${LARGE}.1`, rows: 512, cols: 512,
    samples: bands(512), bitsStored: 12, description: "Large 512", extra: ct }));
  // RLE Lossless is decoded by neither side: the viewer shows its failure card.
  writeFile(dir, "broken1.dcm", seriesFile({ study: STUDY, series: BROKEN, sop: `${BROKEN}.1`, rows: 8, cols: 8,
    transferSyntax: SYNTAX.rle, frames: [[new Uint8Array(64)]], description: "Broken RLE", extra: ct }));
}

// A one-page PDF whose page is filled with pure red.
function redPdf() {
  const content = "1 0 0 rg 0 0 300 300 re f\n";
  const objects = [
    "<< /Type /Catalog /Pages 2 0 R >>",
    "<< /Type /Pages /Kids [3 0 R] /Count 1 >>",
    "<< /Type /Page /Parent 2 0 R /MediaBox [0 0 300 300] /Contents 4 0 R /Resources << >> >>",
    `<< /Length ${content.length} >>\nstream\n${content}endstream`,
  ];
  let text = "%PDF-1.4\n";
  const offsets = [];
  objects.forEach((body, i) => {
    offsets.push(text.length);
    text += `${i + 1} 0 obj\n${body}\nendobj\n`;
  });
  const xref = text.length;
  text += `xref\n0 ${objects.length + 1}\n0000000000 65535 f \n`;
  for (const at of offsets) text += `${String(at).padStart(10, "0")} 00000 n \n`;
  text += `trailer\n<< /Size ${objects.length + 1} /Root 1 0 R >>\nstartxref\n${xref}\n%%EOF\n`;
  return Array.from(Buffer.from(text, "latin1"));
}

// Page side: the contrast of every visible text under `root` against what lies behind it, with
// the opacity of its ancestors; answers the texts below 4.5:1 and how many were measured.
const CONTRAST = `
  const [rootSelector] = arguments;
  const parse = (value) => {
    const parts = value.match(/[\\d.]+/g).map(Number);
    return [parts[0], parts[1], parts[2], parts.length > 3 ? parts[3] : 1];
  };
  const luminance = (c) => {
    const l = c.slice(0, 3).map((v) => { v /= 255; return v <= 0.03928 ? v / 12.92 : ((v + 0.055) / 1.055) ** 2.4; });
    return 0.2126 * l[0] + 0.7152 * l[1] + 0.0722 * l[2];
  };
  const behind = (element) => {
    const layers = [];
    for (let e = element; e; e = e.parentElement) {
      const bg = parse(getComputedStyle(e).backgroundColor);
      if (bg[3] > 0) layers.push(bg);
      if (bg[3] >= 1) break;
    }
    let colour = [255, 255, 255];
    for (const layer of layers.reverse()) colour = colour.map((c, i) => layer[i] * layer[3] + c * (1 - layer[3]));
    return colour;
  };
  const failures = [];
  let measured = 0;
  for (const element of document.querySelectorAll(rootSelector + ' *')) {
    const own = Array.from(element.childNodes).some((n) => n.nodeType === 3 && n.textContent.trim());
    if (!own || element.closest('[hidden]') || element.disabled || element.getClientRects().length === 0) continue;
    const style = getComputedStyle(element);
    if (style.visibility === 'hidden' || style.display === 'none') continue;
    let opacity = 1;
    for (let e = element; e; e = e.parentElement) opacity *= Number(getComputedStyle(e).opacity);
    const text = parse(style.color);
    const bg = behind(element);
    const alpha = text[3] * opacity;
    const shown = text.slice(0, 3).map((c, i) => c * alpha + bg[i] * (1 - alpha));
    const [a, b] = [luminance(shown), luminance(bg)];
    const ratio = (Math.max(a, b) + 0.05) / (Math.min(a, b) + 0.05);
    measured += 1;
    if (ratio < 4.5) failures.push({ text: element.textContent.trim().slice(0, 40), cls: element.className, ratio: Math.round(ratio * 100) / 100 });
  }
  return { failures, measured };`;

// Page side: how many line boxes the text of each matched element takes.
const LINE_COUNTS = `
  const [selector] = arguments;
  return Array.from(document.querySelectorAll(selector)).filter((e) => e.getClientRects().length > 0).map((element) => {
    const range = document.createRange();
    range.selectNodeContents(element);
    const tops = new Set(Array.from(range.getClientRects()).filter((r) => r.width > 0).map((r) => Math.round(r.top)));
    return [element.textContent.trim(), tops.size];
  });`;

// Page side: the viewport's and the image canvas's boxes.
const BOXES = `
  const box = (e) => { const r = e.getBoundingClientRect(); return { left: r.left, top: r.top, width: r.width, height: r.height }; };
  const canvas = document.getElementById('imageCanvas');
  return { view: box(document.querySelector('.canvas-container')), image: box(canvas), bitmap: [canvas.width, canvas.height],
    overlay: box(document.getElementById('measurementCanvas')), rendering: canvas.style.imageRendering };`;

test("what the user sees", async (t) => {
  const env = makeHome();
  const dir = path.join(env.dataDir, "fixtures-user-view");
  writeFixtures(dir);
  const app = await launch({ env });
  const { session } = app;
  const display = env.display;
  try {
    await session.timeouts({ script: 60000 });
    await session.waitFor(() => session.execute(
      "return document.readyState === 'complete' && !!(window.KorvaleApp && KorvaleApp.viewer && KorvaleApp.library);"));
    const win = await xdo.findWindow(display, "^quillora$");
    const resize = async (width, height) => {
      xdo.windowSize(display, win, width, height);
      await session.waitFor(() => session.execute(`return window.innerWidth === ${width};`), { timeoutMs: 10000 });
      await session.executeAsync("requestAnimationFrame(() => requestAnimationFrame(() => arguments[0](true)));");
    };
    await resize(1280, 800);
    // The first start asks for consent to share usage counts; a person answers before going on.
    await session.waitFor(() => session.execute(
      "return document.getElementById('usageStatsConsentDialog').open;"), { timeoutMs: 30000 });
    await session.execute("document.getElementById('usageStatsConsentDecline').click();");
    await session.waitFor(() => session.execute("return !document.getElementById('usageStatsConsentDialog').open;"));
    // The start-up load of the (empty) managed library ends before the fixtures are installed.
    await session.waitFor(() => session.execute("return !KorvaleApp.state.libraryLoading;"), { timeoutMs: 30000 });
    const loaded = await session.executeAsync(LOAD_FOLDER, [dir]);
    assert.equal(loaded.ok, true, JSON.stringify(loaded));
    assert.deepEqual(loaded.summary, { [STUDY]: { [SMALL]: 3, [LARGE]: 1, [BROKEN]: 1 } });
    await session.executeAsync("KorvaleApp.library.displayStudies().then(() => arguments[0](true));");

    // Client coordinates to window coordinates for xdotool, measured by a real pointer move.
    await session.execute("window.__pointer = null; document.addEventListener('mousemove', (e) => { window.__pointer = [e.clientX, e.clientY]; });");
    xdo.mouseMove(display, win, 300, 300);
    const seen = await session.waitFor(() => session.execute("return window.__pointer;"));
    const offset = [300 - seen[0], 300 - seen[1]];
    const pointAt = (x, y) => xdo.mouseMove(display, win, x + offset[0], y + offset[1]);

    await t.test("the window carries the program's icon in its three sizes", () => {
      const text = require("node:child_process").execFileSync("xprop", ["-id", win, "-notype", "32c", "_NET_WM_ICON"],
        { env: { ...process.env, DISPLAY: display } }).toString();
      const values = text.slice(text.indexOf("=") + 1).split(",").map((v) => Number(v.trim()));
      const sizes = [];
      for (let at = 0; at + 1 < values.length; at += 2 + values[at] * values[at + 1]) {
        const [w, h] = [values[at], values[at + 1]];
        sizes.push(w);
        // The accent orange of the mark's ring, left of the centre of the lens.
        const argb = values[at + 2 + Math.round(h * 0.44) * w + Math.round(w * 0.2)] >>> 0;
        assert.deepEqual([(argb >>> 24) & 255, (argb >>> 16) & 255, (argb >>> 8) & 255, argb & 255], [255, 0xf0, 0x8c, 0x00], `${w} px icon`);
      }
      assert.deepEqual(sizes.sort((a, b) => a - b), [32, 128, 256]);
    });

    await t.test("library at 1280x800: every text readable, dates and action links on one line", async () => {
      await session.execute(`document.querySelector('#studiesBody tr.study-row').click();
        document.querySelector('#studiesBody .comment-toggle').click();`);
      const names = await session.execute("return Array.from(document.querySelectorAll('#studiesBody .series-line .series-name')).map((e) => e.textContent);");
      assert.deepEqual(names.sort(), ["Broken RLE", "Large 512", "Small 64"]);
      const contrast = await session.execute(CONTRAST, ["#libraryView"]);
      assert.ok(contrast.measured > 30, `measured ${contrast.measured} texts`);
      assert.deepEqual(contrast.failures, []);
      const series = await session.execute(CONTRAST, ["#studiesBody .series-line"]);
      assert.ok(series.measured >= 6);
      assert.deepEqual(series.failures, []);
      const lines = await session.execute(LINE_COUNTS, ["#studiesBody td.col-date, #studiesBody .study-row .comment-toggle, #studiesBody .study-row .report-toggle"]);
      assert.equal(lines.length, 3);
      for (const [text, count] of lines) assert.equal(count, 1, `"${text}" takes ${count} lines`);
      const width = await session.execute("return [document.documentElement.scrollWidth, document.documentElement.clientWidth];");
      assert.equal(width[0], width[1], "nothing scrolls sideways");
    });

    await t.test("the user guide's contents are one link per line", async () => {
      xdo.focus(display, win);
      xdo.keys(display, "h");
      await session.waitFor(() => session.execute("return !document.getElementById('helpViewer').hidden;"));
      const links = await session.execute(`return Array.from(document.querySelectorAll('#helpToc .help-toc-item')).map((a) => {
        const r = a.getBoundingClientRect(); return [a.textContent, r.left, r.top, r.bottom]; });`);
      assert.ok(links.length >= 16, `${links.length} entries`);
      for (let i = 1; i < links.length; i += 1) {
        assert.ok(links[i][2] >= links[i - 1][3] - 0.5, `"${links[i][0]}" starts below "${links[i - 1][0]}"`);
        assert.equal(links[i][1], links[0][1], `"${links[i][0]}" starts the line`);
      }
      const toc = await session.execute("const t = document.getElementById('helpToc'); return [t.scrollWidth, t.clientWidth];");
      assert.ok(toc[0] <= toc[1], `contents ${toc[0]} px wide in ${toc[1]} px`);
      xdo.keys(display, "Escape");
      await session.waitFor(() => session.execute("return document.getElementById('helpViewer').hidden;"));
    });

    const open = async (series) => {
      const result = await session.executeAsync(OPEN_SERIES, [STUDY, series]);
      assert.equal(result.ok, true, JSON.stringify(result));
      await session.executeAsync("requestAnimationFrame(() => requestAnimationFrame(() => arguments[0](true)));");
      return session.execute(BOXES);
    };
    const fillsShorterSide = (boxes, label) => {
      const { view, image, overlay } = boxes;
      const shorter = Math.min(view.width, view.height);
      const imageShorter = view.width <= view.height ? image.width : image.height;
      assert.ok(Math.abs(shorter - imageShorter) <= 2, `${label}: image ${image.width}x${image.height} in ${view.width}x${view.height}`);
      assert.ok(image.left >= view.left - 0.5 && image.top >= view.top - 0.5, `${label}: inside the viewport`);
      assert.ok(image.left + image.width <= view.left + view.width + 0.5 && image.top + image.height <= view.top + view.height + 0.5);
      const centreOffset = [image.left + image.width / 2 - (view.left + view.width / 2), image.top + image.height / 2 - (view.top + view.height / 2)];
      assert.ok(Math.abs(centreOffset[0]) <= 1 && Math.abs(centreOffset[1]) <= 1, `${label}: centred, off by ${centreOffset}`);
      assert.deepEqual(overlay, image, `${label}: the overlay takes the image's box`);
    };

    await t.test("a 64x64 series fills the viewport; a wheel notch and a drag beside the image act on it", async () => {
      const boxes = await open(SMALL);
      assert.deepEqual(boxes.bitmap, [64, 64]);
      fillsShorterSide(boxes, "64x64 at 1280x800");
      // On screen, the image's first and last columns lie at the edges of its fitted box.
      const shot = decodePng(await session.screenshot());
      const y = Math.round(boxes.image.top + boxes.image.height / 2);
      assert.deepEqual(shot.pixel(Math.round(boxes.image.left + 3), y).slice(0, 3), [102, 102, 102]);
      assert.deepEqual(shot.pixel(Math.round(boxes.image.left + boxes.image.width - 4), y).slice(0, 3), [255, 255, 255]);
      // A wheel notch at the viewport's corner, far outside where a 64-pixel image would sit.
      const corner = [boxes.view.left + 6, boxes.view.top + 6];
      const natural = [boxes.view.left + (boxes.view.width - 64) / 2, boxes.view.top + (boxes.view.height - 64) / 2];
      assert.ok(corner[0] < natural[0] && corner[1] < natural[1]);
      pointAt(...corner);
      xdo.click(display, 5);
      await session.waitFor(() => session.execute("return KorvaleApp.state.currentSliceIndex === 1 && document.getElementById('sliceInfo').textContent === '2 / 3';"));
      await session.executeAsync(WAIT_IDLE);
      // A window/level drag that starts beside the image: 10 px right widens the window by 20.
      pointAt(corner[0], corner[1] + 100);
      xdo.mouseDown(display, 1);
      await delay(50);
      pointAt(corner[0] + 10, corner[1] + 100);
      await delay(50);
      xdo.mouseUp(display, 1);
      await session.waitFor(() => session.execute("return document.getElementById('wlDisplay').textContent === 'C: 40 W: 420';"));
      // One window/level value on the screen.
      const readouts = await session.execute(`return Array.from(document.querySelectorAll('#viewerView *')).filter((e) =>
        Array.from(e.childNodes).some((n) => n.nodeType === 3 && /C:\\s*-?\\d/.test(n.textContent))).map((e) => e.textContent);`);
      assert.deepEqual(readouts, ["C: 40 W: 420"]);
      const contrast = await session.execute(CONTRAST, ["#viewerView"]);
      assert.ok(contrast.measured > 10);
      assert.deepEqual(contrast.failures, []);
    });

    await t.test("a 512x512 series fills the viewport, and follows the window down to 800x600", async () => {
      const boxes = await open(LARGE);
      assert.deepEqual(boxes.bitmap, [512, 512]);
      fillsShorterSide(boxes, "512x512 at 1280x800");
      assert.ok(boxes.image.width > 512, "scaled up");
      // At a whole-number scale the pixels are drawn as sharp blocks.
      const sharp = await session.execute(`KorvaleApp.state.viewTransform.zoom = 2 / KorvaleApp.tools.getFitScale();
        KorvaleApp.tools.applyViewTransform(); const r = document.getElementById('imageCanvas').style.imageRendering;
        KorvaleApp.tools.resetView(); return [r, document.getElementById('imageCanvas').style.imageRendering];`);
      assert.deepEqual(sharp, ["pixelated", "auto"]);
      await resize(800, 600);
      const small = await session.execute(BOXES);
      fillsShorterSide(small, "512x512 at 800x600");
      assert.ok(small.image.width < 512, "scaled down");
      const width = await session.execute("return [document.documentElement.scrollWidth, document.documentElement.clientWidth, window.innerWidth];");
      assert.equal(width[0], width[1]);
    });

    await t.test("the failure card keeps its text inside the card at full size", async () => {
      await session.execute(`window.__cardTexts = [];
        const ctx = document.getElementById('imageCanvas').getContext('2d');
        const real = ctx.fillText.bind(ctx);
        ctx.fillText = (text, x, y, maxWidth) => {
          window.__cardTexts.push({ text, maxWidth: maxWidth === undefined ? null : maxWidth, width: ctx.measureText(text).width, font: ctx.font });
          return real(text, x, y, maxWidth);
        };`);
      const boxes = await open(BROKEN);
      assert.deepEqual(boxes.bitmap, [512, 512]);
      const texts = await session.execute("return window.__cardTexts;");
      const details = texts.filter((t) => t.font.startsWith("12px")).map((t) => t.text);
      assert.ok(details.join(" ").includes("JS: Unsupported compression format: RLE Lossless"), JSON.stringify(details));
      for (const text of texts) {
        assert.equal(text.maxWidth, null, `"${text.text}" is not squeezed`);
        assert.ok(text.width <= 488, `"${text.text}" is ${text.width} px wide`);
      }
      // On the card's bitmap nothing is drawn in its side margins.
      const margins = await session.execute(`const ctx = document.getElementById('imageCanvas').getContext('2d');
        const strips = [ctx.getImageData(0, 0, 10, 512).data, ctx.getImageData(502, 0, 10, 512).data];
        let other = 0, text = 0;
        for (const data of strips) for (let i = 0; i < data.length; i += 4) if (data[i] !== 0x0f || data[i + 1] !== 0x1e || data[i + 2] !== 0x14) other += 1;
        const middle = ctx.getImageData(0, 255, 512, 60).data;
        for (let i = 0; i < middle.length; i += 4) if (middle[i] !== 0x0f) text += 1;
        return { other, text };`);
      assert.equal(margins.other, 0, "no text in the card's margins");
      assert.ok(margins.text > 200, "the details are drawn");
      await session.execute("document.getElementById('backBtn').click();");
      const width = await session.execute("return [document.documentElement.scrollWidth, document.documentElement.clientWidth];");
      assert.equal(width[0], width[1], "the library at 800x600 does not scroll sideways");
      const contrast = await session.execute(CONTRAST, ["#libraryView"]);
      assert.deepEqual(contrast.failures, []);
    });
    await t.test("a PDF report opens and its pages show the document", async () => {
      const added = await session.executeAsync(`
        const [uid, bytes, done] = arguments;
        const file = new File([new Uint8Array(bytes)], 'red.pdf', { type: 'application/pdf' });
        KorvaleApp.reportsUi.addReport(uid, file).then(() => {
          const reports = KorvaleApp.state.studies.get(uid).reports || [];
          done({ ids: reports.map((r) => r.id), icons: Array.from(document.querySelectorAll('#studiesBody .report-icon')).map((e) => getComputedStyle(e).backgroundImage) });
        }, (e) => done({ error: String(e) }));`, [STUDY, redPdf()]);
      assert.equal(added.ids.length, 1, JSON.stringify(added));
      assert.equal(added.icons.length, 1);
      assert.match(added.icons[0], /img\/icons\/report-pdf\.svg/, "the report icon is our SVG");
      await session.execute("KorvaleApp.reportsUi.viewReport(arguments[0], arguments[1]);", [STUDY, added.ids[0]]);
      const frame = await session.waitFor(async () => {
        const info = await session.execute(`const f = document.getElementById('reportPdfPages');
          const r = f.getBoundingClientRect();
          return f.hidden || f.dataset.state !== 'shown' ? null : { box: [r.left, r.top, r.width, r.height] };`);
        return info;
      });
      // The document is drawn by the page's PDF view, without its scripts; wait for its red page
      // on screen.
      const [left, top, width, height] = frame.box.map(Math.round);
      const redShown = async () => {
        const shot = decodePng(await session.screenshot());
        let red = 0;
        for (let y = top + 2; y < top + height - 2; y += 4) {
          for (let x = left + 2; x < left + width - 2; x += 4) {
            const [r, g, b] = shot.pixel(x, y);
            if (r > 200 && g < 60 && b < 60) red += 1;
          }
        }
        return red > 100 ? red : 0;
      };
      await session.waitFor(redShown, { timeoutMs: 20000, intervalMs: 500 });
    });
  } finally {
    await app.stop();
  }
});
