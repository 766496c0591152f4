// Every backend command goes through call(). Commands with a progress label are operations:
// one at a time, shown in the banner, cancellable, and carrying an operationId. A command that
// needs the vault unlocked or a host key trusted asks the user and then runs once more.
import { invoke } from "./bridge.js";
import { state, PROGRESS_LABELS, randomId } from "./state.js";
import { markChanged } from "./scheduler.js";
import { masterPasswordDialog, hostKeyDialog } from "./dialogs.js";
import { OperationCancelledError } from "./errors.js";

export { OperationCancelledError, isCancellation, errorText } from "./errors.js";

// Commands that start a terminal, a log stream or a file listing name their server inside a
// request object.
function serverIdOf(args) {
  return args.serverId ?? args.request?.serverId ?? null;
}

// Stops the running operation, if any: its result will be dropped and the backend is told to
// stop working on it.
export function cancelActiveOperation() {
  const operation = state.operation;
  if (!operation) return;
  operation.cancelled = true;
  state.operation = null;
  invoke("cancel_operation", { operationId: operation.id }).catch(() => {});
  markChanged();
}

// Stops the running operation when it works on this server.
export function cancelOperationOf(serverId) {
  if (state.operation?.serverId === serverId) cancelActiveOperation();
}

// `connects: false` for an operation whose success says nothing about the server being online.
async function runOnce(command, args, { timeoutMs, timeoutMessage, connects = true }) {
  const label = PROGRESS_LABELS[command];
  if (!label) return invoke(command, args);
  cancelActiveOperation();
  const operation = { id: randomId(), label, serverId: serverIdOf(args), cancelled: false, timedOut: false };
  state.operation = operation;
  markChanged();
  const timer =
    timeoutMs &&
    setTimeout(() => {
      if (state.operation !== operation) return;
      operation.timedOut = true;
      cancelActiveOperation();
    }, timeoutMs);
  try {
    const result = await invoke(command, { ...args, operationId: operation.id });
    if (operation.cancelled || state.operation !== operation) throw new OperationCancelledError();
    if (connects && operation.serverId) state.connected.add(operation.serverId);
    return result;
  } catch (error) {
    if (operation.timedOut) throw timeoutMessage;
    if (operation.cancelled || state.operation !== operation) throw new OperationCancelledError();
    throw error;
  } finally {
    clearTimeout(timer);
    if (state.operation === operation) {
      state.operation = null;
      markChanged();
    }
  }
}

async function trustHostKey(error, serverId) {
  const changed = error.kind === "hostKeyMismatch";
  if (!(await hostKeyDialog(error))) throw new OperationCancelledError();
  // An operation of its own: the banner's cancel ends it while it reconnects to the server.
  await runOnce(changed ? "replace_host_key" : "accept_host_key", {
    serverId,
    expectedHost: error.host,
    expectedPort: error.port,
    expectedFingerprint: changed ? error.newFingerprint : error.fingerprint,
  }, { connects: false });
}

// Runs a command. Options: `timeoutMs` cancels the operation after that long (its time in
// dialogs does not count) and fails it with `timeoutMessage`.
export async function call(command, args = {}, options = {}) {
  const retry = options.retry ?? { vault: true, hostKey: true };
  try {
    return await runOnce(command, args, options);
  } catch (error) {
    const kind = error?.kind;
    if (retry.vault && (kind === "masterPasswordRequired" || kind === "masterPasswordSetupRequired")) {
      const mode = kind === "masterPasswordSetupRequired" ? "setup" : "unlock";
      if (!(await masterPasswordDialog(mode))) throw new OperationCancelledError();
      return call(command, args, { ...options, retry: { ...retry, vault: false } });
    }
    if (retry.hostKey && (kind === "hostKeyMismatch" || kind === "hostKeyUnknown")) {
      await trustHostKey(error, serverIdOf(args));
      return call(command, args, { ...options, retry: { ...retry, hostKey: false } });
    }
    throw error;
  }
}
