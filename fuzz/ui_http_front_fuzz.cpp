// The control page server's HTTP front end from raw request bytes: the real server runs
// in this process over a backend that only records, and every input is sent to it over
// a fresh loopback connection: request lines, header fields (Host, Origin), chunked
// bodies and their trailers, pipelined requests. Besides "no crash": every connection
// ends once the client has sent all, and the answers are whole responses, none after
// one that closes.
#include <atomic>
#include <memory>

#include "fuzz/fuzz_check.h"
#include "fuzz/http_front_client.h"
#include "ui/ui_server.h"

namespace ui = corvane::ui;

namespace {

// The page's server over a backend that keeps a mute state and answers every change.
ui::UiServer& serverUnderTest() {
  static std::atomic<bool> muted{false};
  static ui::UiServer* const server = [] {
    ui::UiBackend backend;
    backend.snapshotJson = [] { return std::string(R"({"mode":"","audio_muted":false,"installed_mods":[]})"); };
    backend.configureHostMode = [] { return corvane::Status{}; };
    backend.configureClientMode = [](const std::string&) { return corvane::Status{}; };
    backend.resyncAudio = [] { return corvane::Status{}; };
    backend.setMuted = [](bool value) { muted = value; };
    backend.toggleMuted = [] { muted = !muted; };
    backend.requestShutdown = [] {};
    // On the page's usual port when it is free, so the seeds' Host fields match and the
    // routes are reached; on another one the requests are refused as another host's.
    auto started =
        ui::UiServer::start(std::move(backend), ui::kPreferredUiPort, "<!doctype html><title>Corvane</title>");
    corvane::fuzz::check(started.ok(), "the control page server starts");
    return started->release();  // never stopped: its threads run as long as the fuzzer
  }();
  return *server;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  ui::UiServer& server = serverUnderTest();
  const std::string received = corvane::fuzz::exchange(server.port(), corvane::fuzz::textOf(data, size));
  corvane::fuzz::checkResponses(received);
  return 0;
}
