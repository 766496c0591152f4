// Every backend command goes through call(). Commands with a progress label are operations:
// one at a time, shown in the banner, cancellable, and carrying an operationId. A command that
// needs the vault unlocked or a host key trusted asks the user and then runs once more.
import { invoke } from "./bridge.js";
import { state, PROGRESS_LABELS } from "./state.js";
import { render } from "./render.js";
import { masterPasswordDialog, hostKeyDialog } from "./dialogs.js";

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

function randomId() {
  return globalThis.crypto?.randomUUID?.() ?? `${Date.now()}-${Math.random().toString(16).slice(2)}`;
}

// Stops the running operation, if any: its result will be dropped and the backend is told to
// stop working on it.
export function cancelActiveOperation() {
  const operation = state.operation;
  if (!operation) return;
  operation.cancelled = true;
  state.operation = null;
  invoke("cancel_operation", { operationId: operation.id }).catch(() => {});
  render();
}

async function runOnce(command, args) {
  const label = PROGRESS_LABELS[command];
  if (!label) return invoke(command, args);
  cancelActiveOperation();
  const operation = { id: randomId(), label, serverId: args.serverId ?? null, cancelled: false };
  state.operation = operation;
  render();
  try {
    const result = await invoke(command, { ...args, operationId: operation.id });
    if (operation.cancelled || state.operation !== operation) throw new OperationCancelledError();
    if (operation.serverId) state.connected.add(operation.serverId);
    return result;
  } catch (error) {
    if (operation.cancelled || state.operation !== operation) throw new OperationCancelledError();
    throw error;
  } finally {
    if (state.operation === operation) {
      state.operation = null;
      render();
    }
  }
}

async function trustHostKey(error, serverId) {
  const changed = error.kind === "hostKeyMismatch";
  if (!(await hostKeyDialog(error))) throw new OperationCancelledError();
  await invoke(changed ? "replace_host_key" : "accept_host_key", {
    serverId,
    expectedHost: error.host,
    expectedPort: error.port,
    expectedFingerprint: changed ? error.newFingerprint : error.fingerprint,
  });
}

// Runs a command; `retry` turns off the vault or host-key prompts for the repeated run.
export async function call(command, args = {}, retry = { vault: true, hostKey: true }) {
  try {
    return await runOnce(command, args);
  } catch (error) {
    const kind = error?.kind;
    if (retry.vault && (kind === "masterPasswordRequired" || kind === "masterPasswordSetupRequired")) {
      const mode = kind === "masterPasswordSetupRequired" ? "setup" : "unlock";
      if (!(await masterPasswordDialog(mode))) throw new OperationCancelledError();
      return call(command, args, { ...retry, vault: false });
    }
    if (retry.hostKey && (kind === "hostKeyMismatch" || kind === "hostKeyUnknown")) {
      await trustHostKey(error, args.serverId);
      return call(command, args, { ...retry, hostKey: false });
    }
    throw error;
  }
}
