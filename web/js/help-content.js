// The user guide's text, in reading order. Each section's content is authored HTML that the help
// viewer inserts as it is; ids and titles are escaped there.
(function (global) {
  'use strict';

  const HELP_SECTIONS = [
    {
      id: 'introduction',
      title: 'Introduction',
      content: `
<h3>What is This Viewer For?</h3>
<p>quillora keeps a library of your medical images on this computer and lets you look at them slice by
slice. You can bring in the CT or MRI studies you received on a disc or as a download, browse them in a
table, open any series in the viewer, adjust brightness and contrast, pan, zoom and measure, and keep your
own notes, comments and report files next to each study.</p>
<p>It is meant for looking at your images and organising them. It is <strong>not</strong> a diagnostic
workstation: a radiologist's report remains the authoritative reading of your images.</p>
<h3>About DICOM Files</h3>
<p>Medical scanners store their pictures as <strong>DICOM</strong> files. Besides the image itself, each
file carries information such as the patient's name, the date of the study, the kind of scanner
(the <em>modality</em>, for example CT or MR) and where the slice lies in the body.</p>
<p>DICOM files often have no file extension or the extension <em>.dcm</em>. A disc from a hospital
usually holds a folder named <em>DICOM</em> with many small files in nested folders; you do not need to
sort them yourself. quillora reads the information inside the files and groups them for you.</p>`,
    },
    {
      id: 'getting-started',
      title: 'Getting Started',
      content: `
<h3>What You'll Need</h3>
<ul>
  <li>A folder of DICOM files, for example copied from a disc or unpacked from a download.</li>
  <li>Enough free disk space: imported files are copied into quillora's own library folder.</li>
</ul>
<p>No account and no internet connection are needed to import and view images.</p>
<h3>Loading Your Images</h3>
<ol>
  <li>Drag a folder (or several files) from your file manager onto the drop area of the library, or
  choose <strong>Import Folder...</strong> from the File menu, or click <em>or choose a folder...</em>.</li>
  <li>quillora looks through the folder, copies every DICOM file it finds into its library and shows the
  progress while it works. Files that are not DICOM are skipped and counted.</li>
  <li>When the import is done, the new studies appear in the <strong>Studies</strong> table. Files that
  are already in the library are not copied twice.</li>
</ol>
<p>Just want to try it out? Click <strong>CT Scan</strong> or <strong>MRI Scan</strong> to open one of
the sample sets that come with the program.</p>`,
    },
    {
      id: 'the-library-view',
      title: 'The Library View',
      content: `
<h3>Understanding Studies and Series</h3>
<p>A <strong>study</strong> is one visit to the scanner: one row of the Studies table, with the
patient's name, the study date, the description the hospital gave it, the modality, the number of series
and images, and your comments and reports.</p>
<p>A study holds one or more <strong>series</strong>. Each series is one pass of the scanner, for example
a CT of the chest with and without contrast, or the different MRI sequences of a head scan. A series is
made of many <strong>slices</strong>, the individual pictures you step through in the viewer.</p>
<p>Click a column heading to sort the table by that column; click it again to reverse the order. The
<em>Spine</em> column is a rough guess from the descriptions whether the study shows the spine.</p>
<h3>Opening Your Images</h3>
<ol>
  <li>Click a study row (or its arrow) to show its series.</li>
  <li>Click a series to open it in the viewer.</li>
  <li>Use <strong>&larr; Back to Library</strong> or press <strong>Esc</strong> to return.</li>
</ol>
<p>A warning sign &#9888; next to a series means its images are stored in a format that may not display
correctly (see <em>Troubleshooting</em>).</p>`,
    },
    {
      id: 'the-image-viewer',
      title: 'The Image Viewer',
      content: `
<p>The viewer shows the series of the chosen study on the left, the current image in the middle and the
image's information on the right. Above the image are the tools and the <strong>Reset</strong> button;
below it the slice slider with the previous and next buttons and the slice counter.</p>
<p>The current brightness and contrast setting is shown as <em>C</em> (centre) and <em>W</em> (width).
When an image carries no pixel size, an <em>Uncalibrated</em> badge appears: measurements are then given
in image pixels instead of millimetres.</p>
<p>Click another series on the left to switch to it. Slices next to the one you are looking at are
prepared in the background, so stepping through a series stays smooth.</p>`,
    },
    {
      id: 'viewing-tools',
      title: 'Viewing Tools',
      content: `
<h3>Window/Level (W/L) - The Default Tool</h3>
<p>Drag on the image to change brightness and contrast. Dragging left or right narrows or widens the
<em>window</em> (the contrast); dragging up or down moves the <em>level</em> (the brightness). The image
starts with the setting stored in the file.</p>
<h3>Pan</h3>
<p>Drag the image to move it around, useful when you have zoomed in.</p>
<h3>Zoom</h3>
<p>Drag up to zoom in and down to zoom out, or turn the mouse wheel while the zoom tool is selected. The
zoom ranges from a tenth of the size to ten times the size.</p>
<h3>Measure</h3>
<p>Press on one end of the structure, drag to the other end and release: the line shows its length in
millimetres (or in pixels when the image is uncalibrated). With the measure tool, right-click a line to
delete it. Press
<strong>Delete</strong> or <strong>Backspace</strong> to remove the newest line on the current slice, and
<strong>Shift</strong> with one of them to remove all lines of that slice. Measurements are not saved
when you leave the series.</p>
<h3>Reset</h3>
<p>The <strong>Reset</strong> button (or the <strong>R</strong> key) returns position, zoom and
brightness to where they started. Your measurements stay.</p>`,
    },
    {
      id: 'notes',
      title: 'Notes',
      content: `
<h3>Adding Notes</h3>
<p>Open a study's details from its row in the library. There you can type a description, add comments
and attach reports (PDF, PNG or JPEG files such as the radiologist's written report). Each series has a
description and comments of its own.</p>
<h3>Descriptions vs Comments</h3>
<ul>
  <li>A <strong>description</strong> is one free text per study or series, for example "Follow-up after
  surgery". It is saved automatically shortly after you stop typing.</li>
  <li><strong>Comments</strong> are separate, dated entries. Add as many as you like, for example one per
  appointment.</li>
</ul>
<p>Your own description never replaces the description the hospital stored in the files; the table's
<em>Description</em> column always shows the hospital's.</p>
<h3>Viewing and Editing</h3>
<p>Click the comment or report button of a study to see its entries. Comments can be edited and deleted;
a report opens in a viewer inside the program; right-click a report for more choices, such as showing
it in your file manager.</p>
<h3>Where Notes Are Stored</h3>
<p>Everything you write is kept on this computer in quillora's library database, and attached reports in
its reports folder. Nothing is sent anywhere. Your notes belong to the study, so they are still there
when you import the same study again.</p>`,
    },
    {
      id: 'keyboard-shortcuts',
      title: 'Keyboard Shortcuts',
      content: `
<table>
  <thead><tr><th>Key</th><th>Action</th></tr></thead>
  <tbody>
    <tr><td>W</td><td>Select Window/Level tool</td></tr>
    <tr><td>P</td><td>Select Pan tool</td></tr>
    <tr><td>Z</td><td>Select Zoom tool</td></tr>
    <tr><td>M</td><td>Select Measure tool</td></tr>
    <tr><td>R</td><td>Reset the view to defaults</td></tr>
    <tr><td>H</td><td>Open this help guide</td></tr>
    <tr><td>← or ↑</td><td>Go to previous slice</td></tr>
    <tr><td>→ or ↓</td><td>Go to next slice</td></tr>
    <tr><td>Esc</td><td>Return to the library</td></tr>
  </tbody>
</table>
<p>The tool keys work in the viewer while you are not typing in a text field. <strong>H</strong> also
works in the library, and <strong>Esc</strong> first closes this guide or an open report.</p>`,
    },
    {
      id: 'navigating-through-slices',
      title: 'Navigating Through Slices',
      content: `
<p>A series is a stack of slices through the body. To move through it:</p>
<ul>
  <li>drag the slider below the image, or click the <strong>&lt;</strong> and <strong>&gt;</strong>
  buttons beside it;</li>
  <li>press the arrow keys: left or up for the previous slice, right or down for the next;</li>
  <li>turn the mouse wheel over the image (unless the zoom tool is selected).</li>
</ul>
<p>The counter shows which slice you are on and how many the series has. Slices are ordered by their
instance number, the number the scanner gave each image, then by their position in the body.</p>`,
    },
    {
      id: 'ct-vs-mri-whats-different',
      title: "CT vs. MRI: What's Different",
      content: `
<h3>CT (Computed Tomography)</h3>
<p>CT builds its pictures from X-rays. Its grey values are measured on a fixed scale, the
<strong>Hounsfield units</strong>: water is 0, air about -1000, bone several hundred and more. Because the
scale is fixed, the same window setting shows the same kind of tissue in every CT study.</p>
<h3>MRI (Magnetic Resonance Imaging)</h3>
<p>MRI uses a strong magnet and radio waves, no X-rays. Its grey values have no fixed meaning: they
depend on the scanner and on the sequence (for example T1 or T2 weighted), so a study usually has several
series that show the same region with different contrasts. The right window setting differs from series
to series; start with the one stored in the file and adjust by dragging.</p>`,
    },
    {
      id: 'understanding-window-level-in-depth',
      title: 'Understanding Window/Level in Depth',
      content: `
<p>A scan holds far more shades of grey than a screen can show or an eye can tell apart. The
<strong>window</strong> picks the range of values that is spread over the screen's greys: the
<em>width</em> is how wide that range is and the <em>centre</em> (the level) where it lies. Values below
the range are shown black, values above it white.</p>
<ul>
  <li>A <strong>narrow</strong> width gives strong contrast within a small range, for example to tell soft
  tissues apart.</li>
  <li>A <strong>wide</strong> width shows a large range at once with less contrast, for example lungs or
  bone.</li>
</ul>
<h3>Common CT Window Settings</h3>
<table>
  <thead><tr><th>Window</th><th>Centre</th><th>Width</th><th>Shows</th></tr></thead>
  <tbody>
    <tr><td>Brain</td><td>40</td><td>80</td><td>brain tissue</td></tr>
    <tr><td>Soft tissue / abdomen</td><td>40</td><td>400</td><td>organs, muscle, fat</td></tr>
    <tr><td>Lung</td><td>-600</td><td>1500</td><td>lung tissue and airways</td></tr>
    <tr><td>Bone</td><td>400</td><td>1800</td><td>bone detail</td></tr>
    <tr><td>Liver</td><td>60</td><td>160</td><td>liver tissue</td></tr>
  </tbody>
</table>
<p>These are starting points; radiologists adjust them to the question at hand.</p>`,
    },
    {
      id: 'troubleshooting',
      title: 'Troubleshooting',
      content: `
<h3>Warning Icons in the Library</h3>
<p>A &#9888; next to a series means its images are compressed in a format this program cannot decode
(for example RLE or JPEG-LS). The series is listed, but its slices may fail to display. Hover over the
sign to see the name of the format.</p>
<h3>Error Messages When Viewing</h3>
<ul>
  <li><strong>Image decode failed</strong>: the slice could not be turned into a picture. The card shows
  the format and the reason; other slices of the series may still display.</li>
  <li>A slice that takes too long to decode is given up after a while instead of blocking the
  viewer.</li>
  <li>When the program reports that its library database had to be repaired, your imaging files were
  not changed; if the library looks empty, import the folder again.</li>
</ul>
<h3>Supported Image Formats</h3>
<ul>
  <li>Uncompressed images (implicit and explicit VR, little and big endian)</li>
  <li>JPEG Lossless, JPEG Baseline (8-bit) and JPEG Extended (12-bit)</li>
  <li>JPEG 2000 (lossless and lossy) and High-Throughput JPEG 2000</li>
</ul>
<p>Not supported: RLE Lossless, JPEG-LS, video formats (MPEG-2, MPEG-4, HEVC) and deflated files.</p>
<h3>Common Issues and Solutions</h3>
<ul>
  <li><strong>Nothing appears after dropping a folder</strong>: the folder may hold no DICOM files, or
  only files of a format that cannot be read. Check that you chose the folder from the disc, not a
  shortcut to it.</li>
  <li><strong>An import was refused as too large</strong>: import the sub-folders one at a time.</li>
  <li><strong>The image is all black or all white</strong>: press <strong>R</strong> to reset the
  window, or drag with the Window/Level tool.</li>
  <li><strong>Slices seem to be in the wrong order</strong>: slices are shown in the order of the
  instance numbers stored in the files; a scanner that numbered them differently shows them in that
  order.</li>
</ul>`,
    },
    {
      id: 'privacy-and-security',
      title: 'Privacy and Security',
      content: `
<p>Your images and notes stay on this computer. quillora copies imported files into its own library
folder and reads files only from that folder and from the folders you choose or drop on the window. It
never changes or deletes your original files.</p>
<p>The program sends nothing about your images anywhere. It can check for new versions of itself, and
it counts a few usage numbers (how often it was started and how many studies were imported) that are
sent only if you agree; see <em>Usage Stats</em>. Updates are installed only when their signature proves
that they come from the makers of quillora.</p>
<p>Medical images contain personal data. Protect your computer with a password and be careful when you
share exported files or screenshots.</p>`,
    },
    {
      id: 'browser-support',
      title: 'Browser Support',
      content: `
<p>The desktop program brings its own display engine, so there is nothing to install or update
separately. The web version of the viewer needs a current browser with support for modern JavaScript,
canvas drawing and WebAssembly; recent versions of the common browsers work. Very large series need
more memory in a browser than in the desktop program.</p>`,
    },
    {
      id: 'accessibility',
      title: 'Accessibility',
      content: `
<h3>Keyboard Navigation</h3>
<p>Every tool and the slice navigation can be used from the keyboard (see <em>Keyboard Shortcuts</em>).
The column headings of the library table can be focused with <strong>Tab</strong> and sorted with
<strong>Enter</strong> or <strong>Space</strong>.</p>
<h3>Focus Management</h3>
<p><strong>Esc</strong> closes this guide and the report viewer. The arrow keys step through slices
even while the slice slider has the focus, and the tool keys are ignored while you type in a text
field, so typing a note never switches tools.</p>
<h3>Screen Reader Considerations</h3>
<p>Buttons that show only a symbol carry a text label, the guide and the report viewer are announced as
dialogs, and the table reports its sort order. The images themselves cannot be described by a screen
reader; the information panel beside the image gives their details as text.</p>
<h3>Dark Theme and Medical Viewing</h3>
<p>The viewer uses a dark surrounding on purpose: a dark background around the image keeps your eyes
adjusted to the image's greys, as in a radiology reading room.</p>`,
    },
    {
      id: 'performance',
      title: 'Performance',
      content: `
<h3>Typical Series Sizes</h3>
<p>A typical CT series has 100 to 400 slices of 512 &times; 512 pixels; an MRI series usually 20 to 200
smaller slices. Such series open within a moment and step smoothly.</p>
<h3>Large Series (500+ Slices)</h3>
<p>Series with many hundreds or thousands of slices work too. The first look at a slice may take a
little longer while it is decoded; slices you have seen recently and the neighbours of the current one
are kept ready, so stepping back and forth stays quick.</p>
<h3>Memory Considerations</h3>
<p>Only a limited number of decoded slices is kept in memory at a time, and older ones are dropped
first. Compressed images (especially JPEG 2000) take more work to display than uncompressed ones.</p>
<h3>Recommendations for Optimal Performance</h3>
<ul>
  <li>Close other memory-hungry programs when you view very large series.</li>
  <li>Import studies into the library instead of opening them from a slow disc or network drive.</li>
  <li>Let an import finish before you start the next one.</li>
</ul>
<h3>File System Access</h3>
<p>The library lives in quillora's own folder on your disk, so it opens quickly at every start. The
program reads other folders only when you choose or drop them, and remembers those choices for the next
start.</p>`,
    },
    {
      id: 'usage-stats',
      title: 'Usage Stats',
      content: '<div id="usageStatsPanel"></div>',
    },
    {
      id: 'glossary',
      title: 'Glossary',
      content: `
<ul>
  <li><strong>DICOM</strong>: the standard file format and network protocol for medical images.</li>
  <li><strong>Study</strong>: all images of one examination, usually one visit to the scanner.</li>
  <li><strong>Series</strong>: one set of images within a study, taken in one pass or sequence.</li>
  <li><strong>Slice</strong>: one image of a series, a thin cross-section through the body.</li>
  <li><strong>Modality</strong>: the kind of scanner, for example CT, MR (MRI), CR or US.</li>
  <li><strong>CT</strong>: computed tomography, cross-sections built from X-rays.</li>
  <li><strong>MRI</strong>: magnetic resonance imaging, cross-sections made with a magnet and radio
  waves.</li>
  <li><strong>Hounsfield unit (HU)</strong>: the CT scale of grey values; water is 0 and air about
  -1000.</li>
  <li><strong>Window/Level</strong>: the range of grey values shown on the screen (width) and its middle
  (centre or level).</li>
  <li><strong>Pixel spacing</strong>: the real size of one image pixel in millimetres, needed for
  measurements in millimetres.</li>
  <li><strong>Transfer syntax</strong>: the way a DICOM file stores its image, for example uncompressed
  or JPEG 2000.</li>
  <li><strong>T1 / T2</strong>: the two most common MRI contrasts; fluid appears dark on T1 and bright
  on T2.</li>
</ul>`,
    },
  ];

  global.HELP_SECTIONS = HELP_SECTIONS;
})(typeof window !== 'undefined' ? window : globalThis);
