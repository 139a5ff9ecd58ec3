'use strict';
// The user guide: its fixed section list and keyboard table, and the guide window's rendering,
// contents links and scroll spy on the real page markup.
const test = require('node:test');
const assert = require('node:assert/strict');
const fs = require('node:fs');
const path = require('node:path');
const vm = require('node:vm');
const { Window } = require('happy-dom');
const { SOURCE_WEB } = require('./helpers/page.js');

const SECTIONS = [
  ['introduction', 'Introduction', ['What is This Viewer For?', 'About DICOM Files']],
  ['getting-started', 'Getting Started', ["What You'll Need", 'Loading Your Images']],
  ['the-library-view', 'The Library View', ['Understanding Studies and Series', 'Opening Your Images']],
  ['the-image-viewer', 'The Image Viewer', []],
  ['viewing-tools', 'Viewing Tools', ['Window/Level (W/L) - The Default Tool', 'Pan', 'Zoom', 'Measure', 'Reset']],
  ['notes', 'Notes', ['Adding Notes', 'Descriptions vs Comments', 'Viewing and Editing', 'Where Notes Are Stored']],
  ['keyboard-shortcuts', 'Keyboard Shortcuts', []],
  ['navigating-through-slices', 'Navigating Through Slices', []],
  ['ct-vs-mri-whats-different', "CT vs. MRI: What's Different", ['CT (Computed Tomography)', 'MRI (Magnetic Resonance Imaging)']],
  ['understanding-window-level-in-depth', 'Understanding Window/Level in Depth', ['Common CT Window Settings']],
  ['troubleshooting', 'Troubleshooting', ['Warning Icons in the Library', 'Error Messages When Viewing', 'Supported Image Formats', 'Common Issues and Solutions']],
  ['privacy-and-security', 'Privacy and Security', []],
  ['browser-support', 'Browser Support', []],
  ['accessibility', 'Accessibility', ['Keyboard Navigation', 'Focus Management', 'Screen Reader Considerations', 'Dark Theme and Medical Viewing']],
  ['performance', 'Performance', ['Typical Series Sizes', 'Large Series (500+ Slices)', 'Memory Considerations', 'Recommendations for Optimal Performance', 'File System Access']],
  ['usage-stats', 'Usage Stats', []],
  ['glossary', 'Glossary', []],
];

const KEYS = [
  ['W', 'Select Window/Level tool'],
  ['P', 'Select Pan tool'],
  ['Z', 'Select Zoom tool'],
  ['M', 'Select Measure tool'],
  ['R', 'Reset the view to defaults'],
  ['H', 'Open this help guide'],
  ['← or ↑', 'Go to previous slice'],
  ['→ or ↓', 'Go to next slice'],
  ['Esc', 'Return to the library'],
];

// "desktop" turns the usage statistics on, "demo" (a static hosting address) off.
const LOCATIONS = { desktop: 'quillora://localhost/index.html', demo: 'https://pages.quillora.invalid/index.html' };

function loadGuide({ mode = 'desktop', sections } = {}) {
  const window = new Window({
    url: 'http://localhost/',
    settings: { disableJavaScriptEvaluation: true, disableJavaScriptFileLoading: true, disableCSSFileLoading: true },
  });
  window.document.write(fs.readFileSync(path.join(SOURCE_WEB, 'index.html'), 'utf8'));
  const document = window.document;
  const statsPanels = [];
  const context = {
    console: { log() {}, info() {}, warn() {}, error() {} },
    location: new URL(LOCATIONS[mode]),
    document,
    Instrumentation: { renderStatsPanel: (el) => statsPanels.push(el) },
  };
  context.window = context;
  vm.createContext(context);
  for (const script of ['js/config.js', 'js/app/utils.js', 'js/help-content.js', 'js/app/help-viewer.js']) {
    const file = path.join(SOURCE_WEB, script);
    vm.runInContext(fs.readFileSync(file, 'utf8'), context, { filename: file });
  }
  if (sections) context.HELP_SECTIONS = sections;

  const content = document.getElementById('helpContent');
  const scrollListeners = [];
  const addListener = content.addEventListener.bind(content);
  content.addEventListener = (type, fn, options) => {
    if (type === 'scroll') scrollListeners.push(fn);
    return addListener(type, fn, options);
  };
  const scrolls = [];
  content.scrollTo = (options) => scrolls.push(options);
  return {
    context,
    document,
    content,
    statsPanels,
    scrollListeners,
    scrolls,
    guide: context.KorvaleApp.helpViewer,
    links: () => Array.from(document.querySelectorAll('#helpToc .help-toc-item')),
    active: () => Array.from(document.querySelectorAll('#helpToc .help-toc-item.active')).map((a) => a.dataset.section),
  };
}

// Lays the rendered sections out: the guide window at the top of the screen, each section `gap`
// pixels below the previous one after a header of `header` pixels, moved up by the content's scroll.
function layOut(page, { header = 50, gap = 300 } = {}) {
  const viewer = page.document.getElementById('helpViewer');
  viewer.getBoundingClientRect = () => ({ top: 0, left: 0, width: 900, height: 700 });
  page.content.getBoundingClientRect = () => ({ top: header, left: 0, width: 700, height: 650 });
  const sections = Array.from(page.content.querySelectorAll('.help-section'));
  sections.forEach((section, i) => {
    section.getBoundingClientRect = () => ({ top: header + i * gap - page.content.scrollTop, left: 0, width: 700, height: gap });
  });
  return sections;
}

// Values made in the page context, as plain values of this one.
const plain = (value) => JSON.parse(JSON.stringify(value));

function scrollTo(page, top) {
  page.content.scrollTop = top;
  page.content.dispatchEvent(new page.document.defaultView.Event('scroll'));
}

test('the guide has its seventeen sections in order, with their sub-headings', () => {
  const page = loadGuide();
  const sections = page.context.HELP_SECTIONS;
  assert.deepEqual(plain(sections.map((s) => [s.id, s.title])), SECTIONS.map(([id, title]) => [id, title]));
  for (const [i, [id, , subheadings]] of SECTIONS.entries()) {
    const holder = page.document.createElement('div');
    holder.innerHTML = sections[i].content;
    const headings = Array.from(holder.querySelectorAll('h3')).map((h) => h.textContent.trim());
    if (id !== 'keyboard-shortcuts') assert.deepEqual(headings, subheadings, id);
    if (id !== 'usage-stats') assert.ok(holder.textContent.trim().length > 200, `${id} has prose`);
  }
  assert.equal(sections[15].content.trim(), '<div id="usageStatsPanel"></div>');
});

test('the keyboard table lists the nine keys of the keyboard map', () => {
  const page = loadGuide();
  const holder = page.document.createElement('div');
  holder.innerHTML = page.context.HELP_SECTIONS[6].content;
  const table = holder.querySelector('table');
  assert.deepEqual(Array.from(table.querySelectorAll('thead th')).map((th) => th.textContent), ['Key', 'Action']);
  const rows = Array.from(table.querySelectorAll('tbody tr')).map((tr) => Array.from(tr.cells).map((td) => td.textContent));
  assert.deepEqual(rows, KEYS);
});

test('opening renders the contents and the sections and marks the first entry active', () => {
  const page = loadGuide();
  assert.equal(page.document.getElementById('helpViewer').hidden, true);
  page.guide.openHelpViewer();
  assert.equal(page.document.getElementById('helpViewer').hidden, false);
  const links = page.links();
  assert.deepEqual(links.map((a) => [a.getAttribute('href'), a.dataset.section, a.textContent]),
    SECTIONS.map(([id, title]) => [`#help-${id}`, id, title]));
  const sections = Array.from(page.content.children);
  assert.deepEqual(sections.map((s) => [s.id, s.className, s.dataset.section]),
    SECTIONS.map(([id]) => [`help-${id}`, 'help-section', id]));
  for (const [i, section] of sections.entries()) {
    assert.equal(section.firstElementChild.tagName, 'H2');
    assert.equal(section.firstElementChild.textContent, SECTIONS[i][1]);
  }
  // The authored content is inserted as HTML.
  assert.ok(page.document.querySelector('#help-keyboard-shortcuts table'));
  assert.deepEqual(page.active(), ['introduction']);
  page.guide.closeHelpViewer();
  assert.equal(page.document.getElementById('helpViewer').hidden, true);
});

test('the usage statistics section follows the instrumentation flag', () => {
  for (const [mode, shown] of [['desktop', true], ['demo', false]]) {
    const page = loadGuide({ mode });
    page.guide.openHelpViewer();
    const ids = page.links().map((a) => a.dataset.section);
    assert.equal(ids.length, shown ? 17 : 16, mode);
    assert.equal(ids.includes('usage-stats'), shown, mode);
    assert.equal(page.statsPanels.length, shown ? 1 : 0, mode);
    if (shown) assert.equal(page.statsPanels[0], page.document.getElementById('usageStatsPanel'));
  }
});

test('titles and ids are escaped, authored content is not', () => {
  const page = loadGuide({
    sections: [{ id: 'x"><img src=a>', title: '<b>Bold?</b>', content: '<p class="authored">Authored <em>text</em></p>' }],
  });
  page.guide.openHelpViewer();
  assert.equal(page.document.querySelector('#helpToc img'), null);
  assert.equal(page.document.querySelector('#helpContent img'), null);
  assert.equal(page.document.querySelector('#helpContent h2 b'), null);
  assert.equal(page.links()[0].textContent, '<b>Bold?</b>');
  assert.equal(page.links()[0].dataset.section, 'x"><img src=a>');
  assert.equal(page.document.querySelector('#helpContent p.authored em').textContent, 'text');
});

test('the scroll spy marks the last section whose top is within 40 px of the scroll position', () => {
  const page = loadGuide();
  page.guide.openHelpViewer();
  layOut(page);
  // Section i starts 300 i pixels below the content area's top edge (which lies 50 px below the
  // window's, under the header): the header does not count against the sections.
  const cases = [
    [0, 'introduction'],
    [259, 'introduction'],
    [260, 'getting-started'],
    [300, 'getting-started'], // a section scrolled to the top is the one marked
    [900, 'the-image-viewer'],
    [16 * 300, 'glossary'],
  ];
  for (const [top, expected] of cases) {
    scrollTo(page, top);
    assert.deepEqual(page.active(), [expected], `scrollTop ${top}`);
  }
});

test('a contents link scrolls its section smoothly to the top and is marked active at once', () => {
  const page = loadGuide();
  page.guide.openHelpViewer();
  layOut(page);
  scrollTo(page, 100);
  const link = page.links().find((a) => a.dataset.section === 'notes');
  const click = new page.document.defaultView.MouseEvent('click', { bubbles: true, cancelable: true });
  link.dispatchEvent(click);
  assert.equal(click.defaultPrevented, true);
  // "notes" is section 5: on screen at 50 + 1500 - 100, that is 1400 below the content's top edge
  // (at 50), so the content scrolls from 100 to 1500.
  assert.deepEqual(plain(page.scrolls), [{ top: 1500, behavior: 'smooth' }]);
  assert.deepEqual(page.active(), ['notes']);
});

test('the entry clicked stays marked while its section scrolls up, and until the reader scrolls', () => {
  const page = loadGuide();
  page.guide.openHelpViewer();
  layOut(page);
  const win = page.document.defaultView;
  const click = (id) => page.links().find((a) => a.dataset.section === id)
    .dispatchEvent(new win.MouseEvent('click', { bubbles: true, cancelable: true }));
  // "viewing-tools" (section 4) scrolls to 1200; the smooth scroll passes "the-image-viewer" on its way.
  click('viewing-tools');
  for (const top of [300, 900, 1150, 1200]) {
    scrollTo(page, top);
    assert.deepEqual(page.active(), ['viewing-tools'], `scrollTop ${top}`);
  }
  // The last section cannot reach the top of the content: it stays marked where the scroll ends.
  click('glossary');
  scrollTo(page, 4000);
  assert.deepEqual(page.active(), ['glossary']);
  // The reader's own wheel hands the mark back to the spy.
  page.content.dispatchEvent(new win.Event('wheel'));
  scrollTo(page, 610);
  assert.deepEqual(page.active(), ['the-library-view']);
});

test('reopening starts at the top with the first entry active, and the spy is attached once', () => {
  const page = loadGuide();
  page.guide.openHelpViewer();
  layOut(page);
  scrollTo(page, 2000);
  assert.notDeepEqual(page.active(), ['introduction']);
  page.guide.closeHelpViewer();
  page.guide.openHelpViewer();
  assert.equal(page.content.scrollTop, 0);
  assert.deepEqual(page.active(), ['introduction']);
  page.guide.openHelpViewer();
  assert.equal(page.scrollListeners.length, 1);
});
