// Readings of a process from /proc, shared by the benches that measure the viewer beside its
// worker processes.
import fs from 'node:fs';

// The processes `pid` has started and not yet reaped.
export function children(pid) {
  const out = [];
  for (const task of fs.readdirSync(`/proc/${pid}/task`)) {
    try { out.push(...fs.readFileSync(`/proc/${pid}/task/${task}/children`, 'utf8').split(' ').filter(Boolean)); } catch { /* gone */ }
  }
  return out;
}

// Processor seconds of `pid`, its reaped children and those still running.
export function cpuSeconds(pid) {
  const ticks = (file, fields) => {
    const stat = fs.readFileSync(file, 'utf8');
    const after = stat.slice(stat.lastIndexOf(')') + 2).split(' ');
    return fields.reduce((sum, f) => sum + Number(after[f - 3]), 0);
  };
  let total = ticks(`/proc/${pid}/stat`, [14, 15, 16, 17]);
  for (const k of children(pid)) {
    try { total += ticks(`/proc/${k}/stat`, [14, 15]); } catch { /* gone */ }
  }
  return total / 100;
}
