#pragma once

#include <sys/types.h>

#include <functional>
#include <string>
#include <vector>

#include <utils/Errors.h>

// Requests that tools send to a running process and that its transport
// answers itself, never a HAL object: start recording, read statistics, add a
// fault. Not part of the device's interface runtime: interface libraries
// never include this header.
namespace android::hardware::details {

// Answers one request in this process. `args` are the request's words after
// its topic; the handler writes its answer to *out (a JSON document when
// `json` is true, else text for a person) and returns OK, or a failure status
// with *out saying why. Runs on a pool thread of this process (or the
// caller's, for a request to itself): it must not make binder calls, and
// should return quickly.
using ControlHandler = std::function<status_t(const std::vector<std::string>& args, bool json, std::string* out)>;

// Installs the handler of `topic` in this process, replacing one of that
// topic (an empty handler removes it). Safe from static initializers and
// while requests run.
void setControlHandler(const std::string& topic, ControlHandler handler);

// Sends `topic args...` to process `pid` of this runtime directory (this
// process itself when `pid` is getpid()) and returns the handler's status
// with its answer in *out. Fails without an answer of a handler with
//   NAME_NOT_FOUND     no process of that pid has a transport here, or it has
//                      no handler of that topic (*out says which);
//   PERMISSION_DENIED  the process runs as another user (only its own user
//                      and root may ask it);
//   DEAD_OBJECT        it went away before it answered;
// or another transport status. Blocks like a two-way call: a caller that
// must not hang runs it with a deadline of its own.
status_t controlProcess(pid_t pid, const std::string& topic, const std::vector<std::string>& args, bool json,
                        std::string* out);

// The pids of this runtime directory's processes whose transport runs (this
// one among them once its transport started), ascending.
std::vector<pid_t> transportProcesses();

// The transport's side: runs the handler of `topic` for a request that came
// from a process of user `callerUid`.
status_t answerControlRequest(uid_t callerUid, const std::string& topic, const std::vector<std::string>& args,
                              bool json, std::string* out);

}  // namespace android::hardware::details
