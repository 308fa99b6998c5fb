#pragma once
// Runs a coroutine on an io_context from a test's own thread and hands back its result:
// the store and Redis connection speak awaitables, the tests read them plainly.
#include <boost/asio/awaitable.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/io_context.hpp>

#include <gtest/gtest.h>

#include "common/error.h"

#include <chrono>
#include <exception>
#include <functional>
#include <optional>
#include <stdexcept>
#include <string>
#include <utility>

namespace corvane::testing {

/// Runs `io` until `done` holds or `limit` passes; true when it held.
inline bool runUntil(boost::asio::io_context& io, const std::function<bool()>& done,
                     std::chrono::milliseconds limit = std::chrono::seconds(10)) {
  auto end = std::chrono::steady_clock::now() + limit;
  while (!done()) {
    if (std::chrono::steady_clock::now() >= end) return false;
    if (io.stopped()) io.restart();
    io.run_one_for(std::chrono::milliseconds(5));
  }
  return true;
}

/// Runs `io` for `duration`, whatever happens.
inline void runFor(boost::asio::io_context& io, std::chrono::milliseconds duration) {
  runUntil(io, [] { return false; }, duration);
}

/// Starts `task` on `io`; `done` gets its result when it finishes.
template <typename T>
void spawnWith(boost::asio::io_context& io, boost::asio::awaitable<T> task, std::function<void(T)> done) {
  boost::asio::co_spawn(
      io,
      [task = std::move(task), done = std::move(done)]() mutable -> boost::asio::awaitable<void> {
        done(co_await std::move(task));
      },
      [](std::exception_ptr e) {
        if (e) std::rethrow_exception(e);
      });
}

template <typename T>
T awaitIn(boost::asio::io_context& io, boost::asio::awaitable<T> task,
          std::chrono::milliseconds limit = std::chrono::seconds(10)) {
  std::optional<T> out;
  std::exception_ptr failure;
  bool done = false;
  boost::asio::co_spawn(
      io,
      [&, task = std::move(task)]() mutable -> boost::asio::awaitable<void> {
        out.emplace(co_await std::move(task));
      },
      [&](std::exception_ptr e) {
        failure = e;
        done = true;
      });
  if (!runUntil(io, [&] { return done; }, limit)) throw std::runtime_error("the coroutine did not finish in time");
  if (failure) std::rethrow_exception(failure);
  return std::move(*out);
}

/// Awaits a store call that must succeed and hands back its value (a failure is
/// reported and gives the value's default).
template <typename T>
T awaitOk(boost::asio::io_context& io, boost::asio::awaitable<Result<T>> task) {
  auto result = awaitIn(io, std::move(task));
  EXPECT_TRUE(result.ok()) << (result.ok() ? "" : result.error().message);
  return result.ok() ? std::move(result).value() : T{};
}

/// Names each case of a typed contract suite after its maker's `kName` ("Memory", "Redis").
struct MakerNames {
  template <typename T>
  static std::string GetName(int) {
    return T::kName;
  }
};

}  // namespace corvane::testing
