// Server-Sent Events as browser mode sends them, read piece by piece from a fetch() body:
// "event: <name>" and "data: <text>" lines, a blank line ending each event, comment lines
// starting with ":". Returns a function that takes the next piece of text.
export function eventStreamParser(onEvent) {
  let buffer = "";
  return (text) => {
    buffer += text;
    for (let end = buffer.search(/\r?\n\r?\n/); end >= 0; end = buffer.search(/\r?\n\r?\n/)) {
      const frame = buffer.slice(0, end);
      buffer = buffer.slice(end).replace(/^\r?\n\r?\n/, "");
      let event = "message";
      const data = [];
      for (const line of frame.split(/\r?\n/)) {
        if (line.startsWith(":")) continue;
        const colon = line.indexOf(":");
        const field = colon < 0 ? line : line.slice(0, colon);
        const value = colon < 0 ? "" : line.slice(colon + 1).replace(/^ /, "");
        if (field === "event") event = value;
        else if (field === "data") data.push(value);
      }
      if (data.length) onEvent(event, data.join("\n"));
    }
  };
}
