#pragma once
// The D-Bus client library "libdbus-1.so.3", loaded at run time once per process (never
// linked), for the few blocking calls the daemon makes to system services. One private
// connection to the system bus is one DbusConnection, closed with its owner; it is used
// by one thread at a time.
#include <chrono>
#include <cstdint>
#include <initializer_list>
#include <optional>
#include <string>
#include <utility>
#include <variant>

#include "common/error.h"

namespace corvane::lib {

/// Why a call failed: the error name the bus or the service answered with (e.g.
/// "org.freedesktop.DBus.Error.AccessDenied"; empty when the failure is our own, such
/// as a reply of an unexpected type) and its text.
struct DbusError {
  std::string name;
  std::string message;
  /// "<name>: <message>", or whichever of the two there is.
  std::string describe() const;
};

/// The object a call goes to.
struct DbusObject {
  const char* service;
  const char* path;
  const char* interface;
};

/// One argument of a call, by D-Bus type: t, u, i or s.
using DbusArgument = std::variant<uint64_t, uint32_t, int32_t, const char*>;

class DbusConnection {
 public:
  /// A private connection to the system bus (DBUS_SYSTEM_BUS_ADDRESS, else the standard
  /// socket), registered with the bus within `timeout`; loads the library first. The
  /// error says what is missing: the library, or the bus ("no system bus: ...").
  static Result<DbusConnection> openSystemBus(std::chrono::milliseconds timeout);

  DbusConnection() = default;
  DbusConnection(DbusConnection&& other) noexcept : connection_(std::exchange(other.connection_, nullptr)) {}
  DbusConnection& operator=(DbusConnection&& other) noexcept {
    if (this != &other) {
      reset();
      connection_ = std::exchange(other.connection_, nullptr);
    }
    return *this;
  }
  DbusConnection(const DbusConnection&) = delete;
  DbusConnection& operator=(const DbusConnection&) = delete;
  ~DbusConnection() { reset(); }

  explicit operator bool() const { return connection_ != nullptr; }

  /// Calls `method` of `object` and waits at most `timeout` for its reply, whose values
  /// are not looked at; an error reply (or none in time) is the failure.
  std::optional<DbusError> call(const DbusObject& object, const char* method,
                                std::initializer_list<DbusArgument> arguments, std::chrono::milliseconds timeout);

  /// Reads the integer property `name` of `object` (D-Bus type i, u, x or t) into
  /// `value` through org.freedesktop.DBus.Properties.Get, waiting at most `timeout`.
  std::optional<DbusError> integerProperty(const DbusObject& object, const char* name, int64_t& value,
                                           std::chrono::milliseconds timeout);

  /// Closes the connection and frees it.
  void reset() noexcept;

 private:
  explicit DbusConnection(void* connection) : connection_(connection) {}
  void* connection_ = nullptr;
};

}  // namespace corvane::lib
