// How sizes, times and durations read everywhere in the page.

const sizeUnits = ["B", "KB", "MB", "GB", "TB"];

export function formatSize(bytes) {
  let value = Number(bytes);
  if (!Number.isFinite(value) || value <= 0) return "0 B";
  let unit = 0;
  while (value >= 1024 && unit < sizeUnits.length - 1) {
    value /= 1024;
    unit += 1;
  }
  return unit >= 2 ? `${value.toFixed(1)} ${sizeUnits[unit]}` : `${Math.floor(value)} ${sizeUnits[unit]}`;
}

export function formatTime(value) {
  if (value === null || value === undefined || value === "") return "Never";
  const date = typeof value === "number" ? new Date(value * 1000) : new Date(value);
  if (Number.isNaN(date.getTime())) return "Unknown";
  return date.toLocaleString(undefined, { day: "numeric", month: "short", hour: "numeric", minute: "2-digit" });
}

export function formatDuration(totalSeconds) {
  const seconds = Math.max(0, Math.floor(Number(totalSeconds) || 0));
  const days = Math.floor(seconds / 86400);
  const hours = Math.floor((seconds % 86400) / 3600);
  const minutes = Math.floor((seconds % 3600) / 60);
  if (days > 0) return `${days}d ${hours}h`;
  if (hours > 0) return `${hours}h ${minutes}m`;
  return `${minutes}m`;
}

export function formatPercent(value, digits = 1) {
  const number = Number(value);
  return `${(Number.isFinite(number) ? number : 0).toFixed(digits)}%`;
}

// `stat -c %y` prints "2024-03-01 06:25:01.123456789 +0000", which Date cannot read: as ISO
// text with milliseconds, or the text unchanged when it is not in that form.
export function statTimeText(text) {
  const match = /^(\d{4}-\d\d-\d\d) (\d\d:\d\d:\d\d)(?:\.(\d+))? ([+-]\d\d)(\d\d)$/.exec(String(text ?? "").trim());
  if (!match) return text;
  const [, date, time, fraction = "", hours, minutes] = match;
  return `${date}T${time}.${fraction.padEnd(3, "0").slice(0, 3)}${hours}:${minutes}`;
}
