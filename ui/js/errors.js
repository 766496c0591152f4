// What a failure looks like to the page: the cancellation error that is never shown, and the one
// sentence shown for any other failure.

export class OperationCancelledError extends Error {
  constructor() {
    super("Operation cancelled");
    this.name = "OperationCancelledError";
  }
}

export function isCancellation(error) {
  if (error instanceof OperationCancelledError) return true;
  const text = typeof error === "string" ? error : error?.message;
  return typeof text === "string" && text.toLowerCase().includes("operation cancelled");
}

// The one sentence shown for a failure.
export function errorText(error) {
  if (typeof error === "string") return error || "Something went wrong";
  if (error && typeof error === "object") {
    if (typeof error.message === "string" && error.message) return error.message;
    if (typeof error.kind === "string") return `Quillmere received an invalid ${error.kind} error response.`;
  }
  const text = error === undefined || error === null ? "" : String(error);
  return text && text !== "[object Object]" ? text : "Something went wrong";
}
