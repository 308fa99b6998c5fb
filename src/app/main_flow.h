#pragma once

namespace corvane {

/// The whole life of the process: start-up, serving the mods until SIGINT, SIGTERM
/// or a quit request, and the ordered shutdown. Always returns 0.
int runCorvane();

}  // namespace corvane
