/*
 * Runs a throwaway redis-server as a child process and talks to it over short-lived blocking
 * hiredis connections. The port is picked once in the constructor and reused by every launch, so
 * URLs handed out earlier stay valid across restart, which is kill then launch. The append-only
 * file in dir_ carries data across. command doubles as launch's readiness probe.
 */
#include "redis_process.h"

#include <arpa/inet.h>
#include <hiredis/hiredis.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <csignal>

#include "wait.h"

namespace corvane::testing {

// Binding port 0 lets the kernel pick a free loopback port, which is read back before the socket
// is closed; returns 0 if bind or getsockname fails.
int freeLoopbackPort() {
  int fd = ::socket(AF_INET, SOCK_STREAM, 0);
  sockaddr_in address{};
  address.sin_family = AF_INET;
  address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  socklen_t length = sizeof(address);
  int port = 0;
  if (::bind(fd, reinterpret_cast<sockaddr*>(&address), sizeof(address)) == 0 &&
      ::getsockname(fd, reinterpret_cast<sockaddr*>(&address), &length) == 0) {
    port = ntohs(address.sin_port);
  }
  ::close(fd);
  return port;
}

RedisProcess::RedisProcess() : port_(freeLoopbackPort()) { launch(); }

void RedisProcess::launch() {
  ProcessOptions options;
  // An empty --save turns off snapshots, and an empty --logfile sends the log to standard output,
  // where output() can show it when startup fails.
  options.argv = {"redis-server", "--port",       std::to_string(port_), "--bind", "127.0.0.1", "--dir",
                  dir_.path(),    "--save",       "",                    "--appendonly", "yes",  "--daemonize",
                  "no",           "--logfile",    "",                    "--protected-mode", "no",
                  // Written and synced before each reply: what was acknowledged survives a kill.
                  "--appendfsync", "always"};
  process_ = std::make_unique<ChildProcess>(options);
  // Checks every 10 ms for up to 10 s, stopping early if the child exits so a failed start is
  // reported at once; running() afterwards tells the two outcomes apart.
  bool up = waitUntil([&] { return command({"PING"}) == "PONG" || !process_->running(); }, std::chrono::seconds(10),
                      std::chrono::milliseconds(10));
  if (!up || !process_->running()) ADD_FAILURE() << "redis-server did not start: " << process_->output();
}

void RedisProcess::kill() {
  if (!process_) return;
  process_->signal(SIGKILL);
  // Waiting for the exit frees the port before restart launches on it again.
  process_->waitExit(std::chrono::seconds(10));
}

void RedisProcess::restart() {
  kill();
  launch();
}

std::string RedisProcess::command(const std::vector<std::string>& args) {
  timeval timeout{2, 0};
  // A new connection per call, with a 2 s connect timeout, so this works whether or not the server
  // is up; when it is not, "ERR no connection" is never "PONG", so launch keeps waiting.
  redisContext* context = redisConnectWithTimeout("127.0.0.1", port_, timeout);
  if (context == nullptr || context->err) {
    if (context) redisFree(context);
    return "ERR no connection";
  }
  std::vector<const char*> argv;
  std::vector<size_t> lengths;
  for (const auto& arg : args) {
    argv.push_back(arg.data());
    lengths.push_back(arg.size());
  }
  auto* reply = static_cast<redisReply*>(
      redisCommandArgv(context, static_cast<int>(args.size()), argv.data(), lengths.data()));
  // Status and error replies take the last branch: PING gives "PONG", SET gives "OK", and an error
  // gives Redis's own message. Integer 1 becomes "1", and nil becomes "", indistinguishable from
  // an empty string.
  std::string text = "ERR no reply";
  if (reply) {
    if (reply->type == REDIS_REPLY_INTEGER) {
      text = std::to_string(reply->integer);
    } else if (reply->type == REDIS_REPLY_ARRAY) {
      text = std::to_string(reply->elements);
    } else if (reply->type == REDIS_REPLY_NIL) {
      text = "";
    } else {
      text = std::string(reply->str, reply->len);
    }
    freeReplyObject(reply);
  }
  redisFree(context);
  return text;
}

}  // namespace corvane::testing
