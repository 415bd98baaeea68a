/*
 * Answers the five voice-search commands by checking arguments and application state first, then
 * leaving the recognition itself to the shared WindowsSpeech owner. A start or a cancel that gets
 * a session from the owner spawns a coroutine, which waits for the session's outcome, retires the
 * session and then answers. The capabilities probe also answers from a task, while permission and
 * end answer before they return. The call's resolver is moved along each path and consumed once,
 * so a helper that has rejected the call leaves nothing for its caller to answer.
 */
#include "commands/platform/speech_commands.h"

#include <boost/json.hpp>

#include "commands/frame/native_state.h"
#include "common/record.h"
#include "platform/speech_recognition.h"
#include "shell/runtime_tasks.h"
#include "shell/shell.h"

namespace zorvex::platform_commands {
namespace {

namespace asio = boost::asio;
using platform::SpeechError;
using platform::SpeechOutcome;
using platform::SpeechSharedState;
using platform::WindowsSpeech;

struct RequestArguments {
  std::string request_id;
};

struct StartArguments {
  std::string request_id;
  std::string language;
  // The default does not make the field optional: a start without allowCloud is refused with an
  // error that names it.
  bool allow_cloud = false;
};

}  // namespace
}  // namespace zorvex::platform_commands

namespace zorvex::record {

// A specialization has to stand in the primary template's namespace and before read_arguments
// first uses it, hence the break in platform_commands here. The JSON key requestId fills
// request_id.
template <>
struct RecordInfo<platform_commands::RequestArguments> {
  using T = platform_commands::RequestArguments;
  static constexpr std::string_view name = "SpeechRequestArguments";
  static constexpr auto members = std::make_tuple(field("requestId", &T::request_id));
};

template <>
struct RecordInfo<platform_commands::StartArguments> {
  using T = platform_commands::StartArguments;
  static constexpr std::string_view name = "SpeechStartArguments";
  static constexpr auto members = std::make_tuple(field("requestId", &T::request_id), field("language", &T::language),
                                                  field("allowCloud", &T::allow_cloud));
};

}  // namespace zorvex::record

namespace zorvex::platform_commands {
namespace {

// An application without a NativeState counts as not closing.
bool app_closing(shell::App& app) {
  const auto state = app.try_state<command_frame::NativeState>();
  return state && state->closing->load();
}

// The owner, or the call answered: setup registers it, so only a failed setup lacks it.
std::shared_ptr<WindowsSpeech> owner_or_reply(shell::App& app, shell::CommandCall& call) {
  // On null the resolver is already consumed, so the caller must return without touching it.
  auto owner = app.try_state<WindowsSpeech>();
  if (!owner) std::move(call.resolver).reject("speech-platform-failed");
  return owner;
}

// Keys in ascending byte order.
std::string start_reply(const std::string& request_id, const std::string& text) {
  // boost::json::object serializes in insertion order, so the order of these assignments is the
  // order of the keys in the reply.
  boost::json::object reply;
  reply["cloudPossible"] = false;
  reply["provider"] = "windows-sapi-local";
  reply["requestId"] = request_id;
  reply["text"] = text;
  return boost::json::serialize(reply);
}

// An error passes on its code alone; a recognized text is wrapped with the request id it belongs
// to.
void answer(shell::Resolver&& resolver, const std::string& request_id, const SpeechOutcome& outcome) {
  if (const auto* error = std::get_if<SpeechError>(&outcome)) return std::move(resolver).reject(error->code);
  std::move(resolver).resolve_json(start_reply(request_id, std::get<std::string>(outcome)));
}

// The parameters are taken by value because the coroutine outlives speech_start: its frame keeps
// the owner and the session alive until the answer.
asio::awaitable<void> await_start(std::shared_ptr<WindowsSpeech> owner, std::shared_ptr<SpeechSharedState> session,
                                  shell::Resolver resolver) {
  SpeechOutcome outcome = co_await platform::await_speech_outcome(session, platform::kSpeechStartWait);
  // The wait can end before the recognition does, so the flag decides, not the outcome. A session
  // still unfinished is not retired here, and the call gets what the wait returned.
  if (!session->finished.load(std::memory_order_acquire)) {
    // Left active and cancelled: a later speech_cancel of the id or the close retires it.
    session->control.exchange(platform::kSpeechCancelRequested);
  } else if (auto retired = owner->retire(session); !retired) {
    outcome = SpeechError{retired.error().code};  // a text is dropped when the stop is unconfirmed
  }
  // Answered after the retirement, so that a page which starts again on receiving this reply finds
  // the owner free.
  answer(std::move(resolver), session->request_id, outcome);
}

asio::awaitable<void> await_cancel(std::shared_ptr<WindowsSpeech> owner, std::shared_ptr<SpeechSharedState> session,
                                   shell::Resolver resolver) {
  co_await platform::await_speech_outcome(session, platform::kSpeechCancelWait);  // the outcome is dropped
  // The waiting speech_start may retire the same session as well. Both calls still get their own
  // answer: null for the cancel, speech-canceled for the start.
  shell::resolve_null_or_error(std::move(resolver), owner->retire(session));
}

}  // namespace

void speech_capabilities(shell::App& app, shell::CommandCall& call) {
  if (app_closing(app)) return std::move(call.resolver).reject("application-closing");
  const auto owner = owner_or_reply(app, call);
  if (!owner) return;
  // An admitted probe has to be matched by one probe_ended. Admission fails with speech-busy while
  // a recognition is active.
  if (auto admitted = owner->admit_probe(); !admitted) return shell::reject(std::move(call.resolver), admitted.error());
  // The lambda captures nothing and takes what it needs as parameters: those are copied into the
  // coroutine frame, while captures would die with the lambda object when this function returns.
  auto task = [](shell::Runtime& runtime, std::shared_ptr<WindowsSpeech> speech,
                 shell::Resolver resolver) -> asio::awaitable<void> {
    auto probe = [speech] {
      // The destructor reports the end even when probe throws, and runs after the result was
      // computed.
      struct Ended {
        WindowsSpeech& speech;
        ~Ended() { speech.probe_ended(); }
      } ended{*speech};
      return speech->recognizer().probe();
    };
    std::optional<bool> available;
    // An exception becomes an empty optional, so the call still gets an answer.
    try {
      available = co_await shell::run_blocking(runtime, probe);
    } catch (...) {
      available.reset();
    }
    // This tests the optional, not the bool in it: a probe that returned false goes on to a normal
    // reply with onDeviceAvailable false.
    if (!available) co_return std::move(resolver).reject("speech-platform-failed");
    boost::json::object reply;
    reply["cloudConsentRequired"] = true;
    reply["onDeviceAvailable"] = *available;
    reply["permissionGranted"] = true;
    reply["platform"] = "linux";  // this build's desktop platform
    reply["serviceAvailable"] = false;
    std::move(resolver).resolve_json(boost::json::serialize(reply));
  };
  shell::spawn_task(app.runtime(), "speech-capabilities", task(app.runtime(), owner, std::move(call.resolver)));
}

void speech_request_permission(shell::App& app, shell::CommandCall& call) {
  auto args = record::read_arguments<RequestArguments>(call.name, call.args.get());
  if (!args) return shell::reject(std::move(call.resolver), args.error());
  if (app_closing(app)) return std::move(call.resolver).reject("application-closing");
  // Checked after the closing state, so a closing application answers application-closing even for
  // a malformed id.
  if (!platform::valid_speech_request_id(args->request_id)) return std::move(call.resolver).reject("speech-invalid-request");
  const auto owner = owner_or_reply(app, call);
  if (!owner) return;
  // An id already used or cancelled is no error here: it gives granted false.
  const auto granted = owner->permission(args->request_id);
  if (!granted) return shell::reject(std::move(call.resolver), granted.error());
  boost::json::object reply;
  reply["granted"] = *granted;
  std::move(call.resolver).resolve_json(boost::json::serialize(reply));
}

// The checks run from the general to the particular, and the owner's start comes last because it
// takes the single place. A request refused earlier, say for its language, leaves its id unused
// and the owner free.
void speech_start(shell::App& app, shell::CommandCall& call) {
  auto args = record::read_arguments<StartArguments>(call.name, call.args.get());
  if (!args) return shell::reject(std::move(call.resolver), args.error());
  if (app_closing(app)) return std::move(call.resolver).reject("application-closing");
  const auto owner = owner_or_reply(app, call);
  if (!owner) return;
  // allowCloud changes nothing: recognition is always local.
  if (!owner->main_focused()) return std::move(call.resolver).reject("speech-background");
  if (!platform::valid_speech_request_id(args->request_id)) return std::move(call.resolver).reject("speech-invalid-request");
  // Case does not matter: "en-US" and "en-us" both give "Language=409", while a bare "en" is
  // refused.
  const auto language = platform::speech_language_attribute(args->language);
  if (!language) return shell::reject(std::move(call.resolver), language.error());
  // Fails with speech-canceled for an id already used up and with speech-busy while another
  // recognition is active.
  auto session = owner->start(args->request_id, *language);
  if (!session) return shell::reject(std::move(call.resolver), session.error());
  shell::spawn_task(app.runtime(), "speech-start", await_start(owner, std::move(*session), std::move(call.resolver)));
}

// There is no closing check, so a page can still end its recognition during the close. The text
// goes to the speech_start that is waiting, not to this call.
void speech_end(shell::App& app, shell::CommandCall& call) {
  auto args = record::read_arguments<RequestArguments>(call.name, call.args.get());
  if (!args) return shell::reject(std::move(call.resolver), args.error());
  if (!platform::valid_speech_request_id(args->request_id)) return std::move(call.resolver).reject("speech-invalid-request");
  const auto owner = owner_or_reply(app, call);
  if (!owner) return;
  shell::resolve_null_or_error(std::move(call.resolver), owner->end(args->request_id));
}

void speech_cancel(shell::App& app, shell::CommandCall& call) {
  auto args = record::read_arguments<RequestArguments>(call.name, call.args.get());
  if (!args) return shell::reject(std::move(call.resolver), args.error());
  if (!platform::valid_speech_request_id(args->request_id)) return std::move(call.resolver).reject("speech-invalid-request");
  const auto owner = owner_or_reply(app, call);
  if (!owner) return;
  // Cancelling uses the id up even when it has no recognition; the null session then means there
  // is nothing to wait for.
  auto session = owner->cancel(args->request_id);
  if (!session) return std::move(call.resolver).resolve_json("null");
  shell::spawn_task(app.runtime(), "speech-cancel", await_cancel(owner, std::move(session), std::move(call.resolver)));
}

}  // namespace zorvex::platform_commands
