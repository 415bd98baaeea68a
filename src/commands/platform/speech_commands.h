// Voice search: one recognition at a time on the speech owner (platform::WindowsSpeech), its
// text the reply of the speech_start that began it; no event is sent.
#pragma once

namespace zorvex::shell {
class App;
struct CommandCall;
}  // namespace zorvex::shell

namespace zorvex::platform_commands {

// {cloudConsentRequired, onDeviceAvailable, permissionGranted, platform: "linux", serviceAvailable}; the
// probe runs on the blocking pool. Errors: "application-closing", "speech-busy",
// "speech-platform-failed".
void speech_capabilities(shell::App& app, shell::CommandCall& call);
// {requestId}: {granted}, whether the id may still start a recognition. Errors:
// "application-closing", "speech-invalid-request".
void speech_request_permission(shell::App& app, shell::CommandCall& call);
// {requestId, language, allowCloud}: {cloudPossible, provider, requestId, text} once the
// recognition ends. Errors: "application-closing", "speech-background" (the window has no
// focus), "speech-invalid-request", "speech-language-unsupported", "speech-canceled",
// "speech-busy", "speech-stop-unconfirmed" and the recognizer's codes.
void speech_start(shell::App& app, shell::CommandCall& call);
// {requestId}: null at once; the recognition delivers what it heard. Errors:
// "speech-invalid-request", "speech-owner-mismatch".
void speech_end(shell::App& app, shell::CommandCall& call);
// {requestId}: null once the recognition of the id, if any, stopped; the id never starts one
// afterwards. Errors: "speech-invalid-request", "speech-stop-unconfirmed".
void speech_cancel(shell::App& app, shell::CommandCall& call);

}  // namespace zorvex::platform_commands
