"use strict";
// PDF reports carry scripts of their own; none of them runs. A report whose open action is an
// endless loop is drawn and the program goes on answering (a script round trip, a key press that
// closes the viewer); a report whose script raises an alert raises no dialog.
const test = require("node:test");
const assert = require("node:assert/strict");
const { launch, inPage } = require("./lib/harness");
const { findWindow, focus, keys } = require("./lib/xdo");

const STUDY = "S-PDF";

// A one-page PDF: a blue square, and `script` as the document's open action.
function scriptedPdf(script) {
  const content = "0 0 1 rg 50 50 200 200 re f\n";
  const objects = [
    "<< /Type /Catalog /Pages 2 0 R /OpenAction 5 0 R >>",
    "<< /Type /Pages /Kids [3 0 R] /Count 1 >>",
    "<< /Type /Page /Parent 2 0 R /MediaBox [0 0 300 300] /Contents 4 0 R /Resources << >> >>",
    `<< /Length ${content.length} >>\nstream\n${content}endstream`,
    `<< /Type /Action /S /JavaScript /JS (${script}) >>`,
  ];
  let text = "%PDF-1.7\n";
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

// Fails, instead of waiting for good, when the page has stopped answering.
function answered(promise, what, ms = 15000) {
  let timer;
  const limit = new Promise((_resolve, reject) => {
    timer = setTimeout(() => reject(new Error(`the page did not answer ${what} within ${ms} ms`)), ms);
  });
  return Promise.race([promise, limit]).finally(() => clearTimeout(timer));
}

// Attaches the PDF to the test's study and opens it in the report viewer.
async function viewPdf(session, name, bytes) {
  const id = await answered(inPage(session, async (uid, name, bytes) => {
    const file = new File([new Uint8Array(bytes)], name, { type: "application/pdf" });
    await KorvaleApp.reportsUi.addReport(uid, file);
    const reports = KorvaleApp.state.studies.get(uid).reports;
    const id = reports[reports.length - 1].id;
    KorvaleApp.reportsUi.viewReport(uid, id);
    return id;
  }, STUDY, name, bytes), "the upload");
  assert.ok(id);
}

// Waits for the viewer's first page and reads how much of it is the document's blue.
async function shownPage(session) {
  const deadline = Date.now() + 20000;
  for (;;) {
    const page = await answered(session.execute(`
      const pages = document.getElementById('reportPdfPages');
      if (!pages || pages.hidden || pages.dataset.state !== 'shown') return pages ? { state: pages.dataset.state || null } : null;
      const canvas = pages.querySelector('canvas[data-page="1"]');
      const data = canvas.getContext('2d').getImageData(0, 0, canvas.width, canvas.height).data;
      let blue = 0;
      for (let i = 0; i < data.length; i += 4) if (data[i] < 40 && data[i + 1] < 40 && data[i + 2] > 200) blue += 1;
      return { state: 'shown', blue, pixels: data.length / 4 };`), "a look at the report");
    if (page && page.state === "shown") return page;
    if (Date.now() > deadline) throw new Error("the report was not drawn: " + JSON.stringify(page));
    await new Promise((resolve) => setTimeout(resolve, 100));
  }
}

// The driver's view of a user prompt: none is open.
async function openDialog(session) {
  const res = await answered(fetch(session.url("/alert/text")), "the dialog check");
  const body = await res.json();
  return res.ok ? body.value : null;
}

test("PDF reports run none of their scripts", async (t) => {
  const app = await launch();
  const { session, env } = app;
  try {
    await session.timeouts({ script: 30000 });
    await session.waitFor(() => session.execute(
      "return document.readyState === 'complete' && !!(window.KorvaleApp && KorvaleApp.state && KorvaleApp.state.libraryStartup);"));
    await inPage(session, async (uid) => {
      await KorvaleApp.state.libraryStartup;
      KorvaleApp.state.studies.set(uid, { studyInstanceUid: uid, series: new Map(), reports: [] });
    }, STUDY);

    await t.test("an endless open action: the page is drawn and the program answers", async () => {
      await viewPdf(session, "loop.pdf", scriptedPdf("while (true) {}"));
      const page = await shownPage(session);
      assert.ok(page.blue > page.pixels * 0.3, `the blue square is drawn: ${JSON.stringify(page)}`);
      assert.equal(await answered(session.execute("return 6 * 7;"), "a script round trip"), 42);
      assert.equal(await openDialog(session), null);
      // A key press reaches the page: Escape closes the viewer.
      const win = await findWindow(env.display, "^quillora$");
      focus(env.display, win);
      keys(env.display, "Escape");
      await session.waitFor(() => answered(session.execute(
        "return document.getElementById('reportViewer').hidden && document.getElementById('reportPdfPages').childElementCount === 0;"),
        "the close"));
    });

    await t.test("a script that raises an alert raises no dialog", async () => {
      await viewPdf(session, "alert.pdf", scriptedPdf("app.alert('from the report');"));
      const page = await shownPage(session);
      assert.ok(page.blue > 0);
      assert.equal(await openDialog(session), null, "no dialog with the report's text");
      assert.equal(await answered(session.execute("return document.title.length > 0;"), "a script round trip"), true);
      await session.execute("KorvaleApp.reportsUi.closeReportViewer();");
    });
  } finally {
    await app.stop();
  }
});
