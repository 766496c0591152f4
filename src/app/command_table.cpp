/*
 * Fills the dispatcher with one entry per command name the page can call. Some entries are written
 * out as lambdas that read their own arguments from Args and call a function with the part of the
 * state it needs, such as the vault, the database or the terminals. The others come from
 * server_command, which gets a function and a list of argument descriptors and builds the entry
 * itself. Work that may take time is spawned; of the written-out entries, only terminal input,
 * resize and close and the closing of a log stream run inline.
 */
#include "app/command_table.h"

#include "app/command_entry.h"
#include "app/server_commands.h"
#include "files/file_actions.h"
#include "files/remote_files.h"
#include "files/transfers.h"
#include "live/log_streams.h"
#include "live/terminals.h"
#include "screens/accounts.h"
#include "screens/authorized_keys.h"
#include "screens/commands.h"
#include "screens/compose.h"
#include "screens/containers.h"
#include "screens/cron.h"
#include "screens/disk.h"
#include "screens/firewall.h"
#include "screens/logs.h"
#include "screens/network.h"
#include "screens/overview.h"
#include "screens/packages.h"
#include "screens/processes.h"
#include "screens/security.h"
#include "screens/services.h"
#include "ssh/connections.h"
#include "ssh/host_key_trust.h"
#include "ssh/operations.h"
#include "ssh/server_call.h"
#include "store/saved_commands.h"
#include "store/tunnel_definitions.h"
#include "tunnels/tunnel_table.h"
#include "vault/vault_state.h"

namespace qm {

// The lambdas capture `state` and `events` by reference, which binds them to the caller's objects
// and not to this function's parameters. They stay valid after the return, but only while those
// two objects live, so both have to outlast the dispatcher's use of the table.
void register_commands(Dispatcher& d, AppState& state, EventSink& events) {
  // The declared return type makes the handler yield a Result<Json> although to_json is returned
  // directly, without as_json.
  d.add({"get_credential_status", Mode::Spawned, [&state](const Args&) -> Result<Json> {
           return to_json(get_credential_status(state.vault));
         }});
  // Passwords are read with args.secret throughout this table, not with args.string; a new command
  // that takes one should follow suit.
  d.add({"unlock_credentials", Mode::Spawned, [&state](const Args& args) {
           return as_json(unlock_credentials(state.vault, args.secret("masterPassword")));
         }});
  // Live sessions end before the master password changes or the vault is reset, whatever the
  // outcome (end_all_sessions: tunnels, log streams, terminals, then the cached connections).
  d.add({"change_master_password", Mode::Spawned, [&state](const Args& args) -> Result<Json> {
           // Both passwords are taken from the arguments before any session is ended, so an
           // exception while reading them would leave the running sessions alone.
           auto current = args.secret("currentPassword");
           auto replacement = args.secret("newPassword");
           // This step has to stay ahead of the change: if it fails, TRY leaves the handler and
           // the master password is not touched.
           TRY(end_all_sessions(state));
           return as_json(change_master_password(state.vault, current, replacement));
         }});
  d.add({"reset_credentials", Mode::Spawned, [&state](const Args& args) -> Result<Json> {
           auto password = args.secret("masterPassword");
           TRY(end_all_sessions(state));
           return as_json(reset_credentials(state.vault, password));
         }});
  // get_state is returned without as_json, so its own result type has to be one the dispatcher
  // accepts from a handler.
  d.add({"get_state", Mode::Spawned, [&state](const Args&) { return get_state(state); }});
  d.add({"save_server", Mode::Spawned, [&state](const Args& args) {
           auto draft = args.record("draft", decode_server_draft);
           return as_json(save_server(state, draft));
         }});
  d.add({"rename_server", Mode::Spawned, [&state](const Args& args) {
           // Reading into locals fixes the order. C++ leaves the evaluation order of call
           // arguments open, so with both reads inside the call below, which of two bad arguments
           // is met first could differ between builds.
           auto server_id = args.string("serverId");
           auto name = args.string("name");
           return as_json(rename_server(state, server_id, name));
         }});
  d.add({"delete_server", Mode::Spawned, [&state](const Args& args) {
           return as_json(delete_server(state, args.string("serverId")));
         }});
  d.add({"duplicate_server", Mode::Spawned, [&state](const Args& args) {
           return as_json(duplicate_server(state, args.string("serverId")));
         }});
  // Nothing is captured, since an operation is found by its id alone. The id is read with
  // operation_id() and not the optional form used where work starts: without an id there is
  // nothing to cancel.
  d.add({"cancel_operation", Mode::Spawned,
         [](const Args& args) { return as_json(cancel_operation(args.operation_id())); }});
  d.add({"disconnect_server", Mode::Spawned, [&state](const Args& args) {
           return as_json(disconnect_server(state, args.string("serverId")));
         }});
  // Entries made by server_command state neither a mode nor a serverId here; only arguments beyond
  // those are listed, and this command has none.
  d.add(server_command("connect_server", state, connect_server));
  // The host, port and fingerprint the page expects are passed on next to the server id, so the
  // callee does not have to rely on the id alone. The port is read as an unsigned 16-bit value,
  // which ends at 65535.
  d.add({"replace_host_key", Mode::Spawned, [&state](const Args& args) {
           auto server_id = args.string("serverId");
           auto host = args.string("expectedHost");
           auto port = args.u16("expectedPort");
           auto fingerprint = args.string("expectedFingerprint");
           // The page's operation: cancelling it ends a reconnect to a silent server.
           const OperationRegistration operation(args.optional_operation_id());
           // The registration is a named local, destroyed only after this call has returned, so
           // the token stays tied to the page's operation id for the whole call.
           return as_json(
               replace_host_key(state, server_id, host, port, fingerprint, operation.token()));
         }});
  // Reads the same values in the same order as replace_host_key and differs only in the function
  // it calls, so a change to the arguments of one has to be weighed for the other.
  d.add({"accept_host_key", Mode::Spawned, [&state](const Args& args) {
           auto server_id = args.string("serverId");
           auto host = args.string("expectedHost");
           auto port = args.u16("expectedPort");
           auto fingerprint = args.string("expectedFingerprint");
           // The page's operation: cancelling it ends a reconnect to a silent server.
           const OperationRegistration operation(args.optional_operation_id());
           return as_json(
               accept_host_key(state, server_id, host, port, fingerprint, operation.token()));
         }});
  d.add(server_command("get_dashboard", state, get_dashboard));
  // Terminals: input, resize and close run on the dispatcher's thread and never wait.
  d.add({"start_terminal", Mode::Spawned, [&state, &events](const Args& args) {
           // No OperationRegistration is made here, unlike in the host key commands: the optional
           // id itself goes to start, together with the event sink.
           auto request = args.record("request", decode_terminal_request);
           auto operation_id = args.optional_operation_id();
           return as_json(state.terminals.start(state, events, request, operation_id));
         }});
  // Running inline keeps keystrokes in the order they were dispatched, where two spawned handlers
  // could overtake each other. In return, anything that blocked in input would hold up the
  // dispatcher's thread.
  d.add({"terminal_input", Mode::Inline, [&state](const Args& args) {
           auto session_id = args.string("sessionId");
           auto data = args.string("data");
           return as_json(state.terminals.input(session_id, data));
         }});
  d.add({"terminal_resize", Mode::Inline, [&state](const Args& args) {
           return as_json(state.terminals.resize(args.record("request", decode_terminal_resize)));
         }});
  // The session id is enough to find the terminal, so the page names no server.
  d.add({"close_terminal", Mode::Inline, [&state](const Args& args) {
           return as_json(state.terminals.close(args.string("sessionId")));
         }});
  // Live log streams: closing runs on the dispatcher's thread and never waits. The page may name
  // an operation, so a start against a silent server can be cancelled.
  d.add({"start_log_stream", Mode::Spawned, [&state, &events](const Args& args) {
           auto request = args.record("request", decode_log_stream_request);
           auto operation_id = args.optional_operation_id();
           return as_json(state.log_streams.start(state, events, request, operation_id));
         }});
  d.add({"close_log_stream", Mode::Inline, [&state](const Args& args) {
           return as_json(state.log_streams.close(args.string("sessionId")));
         }});
  // Disk usage, security and maintenance, firewall, authorized keys.
  d.add(server_command("get_disk_snapshot", state, get_disk_snapshot));
  d.add(server_command("get_disk_varlog", state, get_disk_varlog));
  d.add(server_command("get_security_snapshot", state, get_security_snapshot));
  // checked joins a check and the function doing the work into one callable. Descriptors carry
  // only a JSON name and a kind, so it is their position that links them to the C++ parameters.
  d.add(server_command("run_quick_action", state, checked(check_quick_action, run_quick_action),
                       arg::String{"action"}));
  d.add(server_command("get_firewall", state, get_firewall));
  // Only the action is mandatory. Port, protocol and source may each be missing, and
  // check_firewall_action has to cope with that.
  d.add(server_command("firewall_action", state, checked(check_firewall_action, firewall_action),
                       arg::String{"action"}, arg::OptionalInteger{"port"},
                       arg::OptionalString{"protocol"}, arg::OptionalString{"source"}));
  d.add(server_command("get_authorized_keys", state, get_authorized_keys));
  d.add(server_command("authorized_key_action", state,
                       checked(check_authorized_key_action, authorized_key_action),
                       arg::String{"action"}, arg::String{"key"}));
  // Long lists are fetched in windows given by offset and limit. Both are unsigned, so a negative
  // position has no representation past this point.
  d.add(server_command("get_processes", state, get_processes, arg::Unsigned{"offset"},
                       arg::Unsigned{"limit"}));
  // force is a plain Bool with no optional form, so the page has to state it with each request.
  d.add(server_command("signal_process", state, checked(check_signal, signal_process),
                       arg::U32{"pid"}, arg::Bool{"force"}));
  d.add(server_command("get_services", state, get_services, arg::Unsigned{"offset"},
                       arg::Unsigned{"limit"}));
  // Even a command that only reads goes through a check, because the service name arrives as free
  // text from the page.
  d.add(server_command("get_service_details", state,
                       checked(check_service_name, get_service_details), arg::String{"service"}));
  // Both arguments are strings, so swapping their descriptors would still compile and hand the
  // service name over as the action.
  d.add(server_command("service_action", state, checked(check_service_action, service_action),
                       arg::String{"service"}, arg::String{"action"}));
  d.add(server_command("get_ports", state, get_ports, arg::Unsigned{"offset"},
                       arg::Unsigned{"limit"}));
  d.add(server_command("list_remote_files", state, list_remote_files,
                       arg::Record{"request", decode_remote_path_request}));
  d.add(server_command("read_remote_file", state, read_remote_file, arg::String{"path"}));
  // The content travels as a JSON string, so this command carries text; files picked from the
  // local disk go by path through upload_path instead.
  d.add(server_command("write_remote_file", state, checked(check_remote_write, write_remote_file),
                       arg::String{"path"}, arg::String{"content"}));
  // A descriptor cannot say that target or mode is needed for some actions only, so a rule of that
  // kind belongs in check_file_action.
  d.add(server_command("remote_file_action", state, checked(check_file_action, remote_file_action),
                       arg::String{"action"}, arg::String{"path"}, arg::OptionalString{"target"},
                       arg::OptionalString{"mode"}));
  d.add({"upload_path", Mode::Spawned, [&state, &events](const Args& args) {
           // A braced list is evaluated left to right, so the arguments are read in the order
           // written. That order also has to match the fields of UploadRequest, where two
           // neighbouring path strings could be swapped unnoticed.
           UploadRequest request{args.string("serverId"), args.string("localPath"),
                                 args.string("remotePath"), args.boolean("overwrite"),
                                 args.optional_operation_id()};
           return as_json(upload_path(state, events, request));
         }});
  d.add({"download_path", Mode::Spawned, [&state, &events](const Args& args) {
           // The source comes first in both transfers: local then remote for an upload, remote
           // then local here. There is no overwrite argument, in line with the rule that downloads
           // never replace a local file.
           DownloadRequest request{args.string("serverId"), args.string("remotePath"),
                                   args.string("localPath"), args.optional_operation_id()};
           return as_json(download_path(state, events, request));
         }});
  d.add(server_command("get_packages", state, get_packages, arg::String{"query"},
                       arg::Bool{"upgradesOnly"}, arg::Unsigned{"offset"}, arg::Unsigned{"limit"}));
  d.add(server_command("get_package_details", state,
                       checked(check_package_name, get_package_details), arg::String{"name"}));
  // package_action_line takes the place of the check in this pair, so changing what it refuses
  // changes which requests get past this entry. The name is optional, so an action can arrive
  // without a package.
  d.add(server_command("package_action", state, checked(package_action_line, run_package_action),
                       arg::String{"action"}, arg::OptionalString{"name"}));
  d.add(server_command("get_docker", state, checked(check_docker_listing, get_docker),
                       arg::String{"section"}, arg::Unsigned{"offset"}, arg::Unsigned{"limit"}));
  d.add(server_command("docker_action", state, checked(check_docker_action, docker_action),
                       arg::String{"action"}, arg::String{"target"}));
  d.add(server_command("container_exec", state, checked(check_container, container_exec),
                       arg::String{"container"}));
  // The number of lines has to be given here, while compose_action below accepts a request without
  // it.
  d.add(server_command("docker_logs", state, checked(check_docker_logs, docker_logs),
                       arg::String{"container"}, arg::U32{"lines"}, arg::OptionalString{"since"}));
  d.add(server_command("docker_inspect", state, checked(check_docker_inspect, docker_inspect),
                       arg::String{"target"}, arg::String{"kind"}));
  d.add(server_command("docker_pull", state, checked(check_image, docker_pull),
                       arg::String{"image"}));
  d.add(server_command("docker_create", state, checked(check_docker_create, docker_create),
                       arg::Record{"input", decode_docker_create}));
  d.add(server_command("get_compose_projects", state, get_compose_projects));
  // One entry serves the different compose actions, so only the path and the action have to be
  // present; the other four arguments are optional.
  d.add(server_command("compose_action", state, checked(check_compose_action, compose_action),
                       arg::String{"path"}, arg::String{"action"}, arg::OptionalString{"service"},
                       arg::OptionalString{"command"}, arg::OptionalU32{"lines"},
                       arg::OptionalString{"since"}));
  d.add(server_command("get_logs", state, checked(check_logs_request, get_logs),
                       arg::Record{"request", decode_logs_request}));
  d.add(server_command("get_log_files", state, get_log_files));
  d.add(server_command("get_cron_jobs", state, get_cron_jobs));
  d.add(server_command("save_cron_job", state, checked(check_cron_job_input, save_cron_job),
                       arg::Record{"input", decode_cron_job_input}));
  // The id comes before the action, the other way round from docker_action and account_action.
  // Both are strings, so copying the order from those entries would compile and mix the two up.
  d.add(server_command("cron_action", state, checked(check_cron_action, cron_action),
                       arg::String{"id"}, arg::String{"action"}));
  d.add(server_command("get_accounts", state, get_accounts));
  d.add(server_command("create_user", state, checked(check_user_create, create_user),
                       arg::Record{"input", decode_user_create_input}));
  d.add(server_command("account_action", state, checked(check_account_action, account_action),
                       arg::String{"action"}, arg::String{"name"}, arg::OptionalString{"value"}));
  // arg::Secret is the descriptor counterpart of args.secret in the lambdas above and keeps this
  // password out of the plain String kind.
  d.add(server_command("reset_user_password", state,
                       checked(check_password_reset, reset_user_password), arg::String{"name"},
                       arg::Secret{"password"}));
  // Saved commands and tunnels.
  d.add({"get_saved_commands", Mode::Spawned, [&state](const Args& args) {
           // The server id is optional, so the list can be requested without naming a server. Only
           // the database is passed on, not the whole state.
           return as_json(get_saved_commands(state.db, args.optional_string("serverId")));
         }});
  d.add({"save_saved_command", Mode::Spawned, [&state](const Args& args) {
           return as_json(
               save_saved_command(state.db, args.record("input", decode_saved_command_input)));
         }});
  d.add({"delete_saved_command", Mode::Spawned, [&state](const Args& args) {
           return as_json(delete_saved_command(state.db, args.string("id")));
         }});
  // The page sends the text of the command and not the id of a saved one, so this entry goes
  // through server_command and does not look the command up in state.db.
  d.add(server_command("run_saved_command", state, checked(check_saved_command, run_saved_command),
                       arg::String{"command"}));
  d.add({"get_tunnels", Mode::Spawned, [&state](const Args& args) {
           return as_json(tunnels_of_server(state.db, args.string("serverId")));
         }});
  d.add({"save_tunnel", Mode::Spawned, [&state](const Args& args) {
           return as_json(save_tunnel(state.db, args.record("input", decode_tunnel_input)));
         }});
  d.add({"delete_tunnel", Mode::Spawned, [&state](const Args& args) {
           return as_json(delete_tunnel(state.db, args.string("id")));
         }});
  // Definitions are read from state.db alone, as in get_tunnels, but the statuses need the wider
  // state.
  d.add({"get_tunnel_statuses", Mode::Spawned, [&state](const Args& args) {
           return as_json(get_tunnel_statuses(state, args.string("serverId")));
         }});
  d.add({"start_tunnel", Mode::Spawned,
         [&state](const Args& args) { return as_json(start_tunnel(state, args.string("id"))); }});
  // Like cancel_operation, this captures nothing: the id is all that stop_tunnel gets to find the
  // running tunnel, while start_tunnel needs the state.
  d.add({"stop_tunnel", Mode::Spawned,
         [](const Args& args) { return as_json(stop_tunnel(args.string("id"))); }});
}

}  // namespace qm
