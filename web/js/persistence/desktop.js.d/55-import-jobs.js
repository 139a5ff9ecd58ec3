// ---- import jobs --------------------------------------------------------------------------

// Job times are integer milliseconds since the epoch in every row; a Date or a date text from an
// older caller is converted, anything else that is not a time is stored as no time.
function epochMsOrNull(value) {
  if (Object.prototype.toString.call(value) === '[object Date]') value = value.getTime();
  else if (typeof value === 'string' && value.trim() !== '') value = Date.parse(value);
  return typeof value === 'number' && Number.isFinite(value) ? Math.trunc(value) : null;
}

async function saveImportJob(job) {
  if (!isPlainObject(job) || !isNonEmptyText(job.id)) throw new Error('saveImportJob requires a job with a string id');
  const db = await readyDb();
  await db.execute(
    'INSERT INTO import_jobs (id, source_path, started_at, completed_at, imported_count, skipped_count, error_count, status) '
      + 'VALUES (?, ?, ?, ?, ?, ?, ?, ?)',
    [
      job.id,
      job.source_path || '',
      epochMsOrNull(job.started_at) ?? Date.now(),
      epochMsOrNull(job.completed_at),
      parseInteger(job.imported_count, 0),
      parseInteger(job.skipped_count, 0),
      parseInteger(job.error_count, 0),
      isNonEmptyText(job.status) ? job.status : 'running',
    ],
  );
  return job;
}

// The only columns an update may set, in the order they are set; the caller's keys only choose
// among them and never reach the statement text.
const IMPORT_JOB_UPDATES = [
  ['completed_at', epochMsOrNull],
  ['imported_count', (value) => parseInteger(value, 0)],
  ['skipped_count', (value) => parseInteger(value, 0)],
  ['error_count', (value) => parseInteger(value, 0)],
  ['status', (value) => (typeof value === 'string' ? value : 'running')],
];

async function updateImportJob(id, changes) {
  if (!isNonEmptyText(id)) throw new Error('updateImportJob requires a string id');
  if (!isPlainObject(changes)) return;
  const sets = [];
  const values = [];
  for (const [column, convert] of IMPORT_JOB_UPDATES) {
    if (!Object.prototype.hasOwnProperty.call(changes, column)) continue;
    sets.push(`${column} = ?`);
    values.push(convert(changes[column]));
  }
  if (sets.length === 0) return;
  const db = await readyDb();
  await db.execute(`UPDATE import_jobs SET ${sets.join(', ')} WHERE id = ?`, [...values, id]);
}

async function loadRunningImportJobs() {
  const db = await readyDb();
  return db.select(
    'SELECT id, source_path, started_at, completed_at, imported_count, skipped_count, error_count, status '
      + "FROM import_jobs WHERE status = 'running' ORDER BY started_at ASC",
  );
}
