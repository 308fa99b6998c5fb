/*
 * Loads libdbus with dlopen on first use, resolves the few entry points the daemon needs into one
 * process-wide table, and wraps a private system-bus connection around them. Only openSystemBus
 * loads the table, so every connection the other members act on comes from it. Both call and
 * integerProperty go through callForReply, which builds a method-call message, appends typed
 * arguments, blocks for the reply within the timeout and hands back either the reply or the
 * library's error. The library's error and iterator records are mirrored here as stack structures,
 * so no libdbus headers are needed.
 */
#include "lib/dbus/dbus_connection.h"

#include <dlfcn.h>
#include <fmt/format.h>

#include <algorithm>
#include <cstdlib>
#include <mutex>
#include <type_traits>
#include <variant>

namespace corvane::lib {

namespace {

// The library's own records, mirrored field for field (the headers are not needed to
// build): DBusError is filled in by the library; DBusMessageIter lives on our stack.
struct RawError {
  // Laid out to match the library's record, because the library writes into it in place; a
  // different size or order would corrupt the stack around it.
  const char* name;
  const char* message;
  unsigned int dummy1 : 1;
  unsigned int dummy2 : 1;
  unsigned int dummy3 : 1;
  unsigned int dummy4 : 1;
  unsigned int dummy5 : 1;
  void* padding1;
};
// Space for the library's iterator: only its size and alignment matter, since the library fills
// and reads it in place. Each use starts from a zeroed copy.
struct RawIterator {
  void* dummy1;
  void* dummy2;
  uint32_t dummy3;
  int dummy4, dummy5, dummy6, dummy7, dummy8, dummy9, dummy10, dummy11;
  int pad1;
  void* pad2;
  void* pad3;
};

using DbusBool = uint32_t;
using ErrorInit = void (*)(RawError*);
using ErrorFree = void (*)(RawError*);
using ConnectionOpenPrivate = void* (*)(const char* address, RawError*);
using ConnectionSetExitOnDisconnect = void (*)(void* connection, DbusBool exit);
using ConnectionClose = void (*)(void* connection);
using ConnectionUnref = void (*)(void* connection);
using SendWithReplyAndBlock = void* (*)(void* connection, void* message, int timeoutMs, RawError*);
using MessageNewMethodCall = void* (*)(const char* service, const char* path, const char* interface,
                                       const char* method);
using MessageAppendArgs = DbusBool (*)(void* message, int firstType, ...);
using MessageUnref = void (*)(void* message);
using IterInit = DbusBool (*)(void* message, RawIterator*);
using IterArgType = int (*)(RawIterator*);
using IterRecurse = void (*)(RawIterator*, RawIterator* sub);
using IterGetBasic = void (*)(RawIterator*, void* value);
using ThreadsInitDefault = DbusBool (*)();

// The versioned name, so a system with only the runtime library installed, and no development
// link, can still load it.
constexpr const char* kLibrary = "libdbus-1.so.3";
// libdbus's own default when DBUS_SYSTEM_BUS_ADDRESS is unset.
constexpr const char* kDefaultSystemBus = "unix:path=/var/run/dbus/system_bus_socket";
// D-Bus type codes as the wire format defines them; kTypeInvalid ends the argument list of
// dbus_message_append_args.
constexpr int kTypeInvalid = 0;
constexpr int kTypeUint64 = 't';
constexpr int kTypeUint32 = 'u';
constexpr int kTypeInt32 = 'i';
constexpr int kTypeInt64 = 'x';
constexpr int kTypeString = 's';
constexpr int kTypeVariant = 'v';

// Entry points filled in by loadLibrary. Each one is null until a load succeeds and stays set for
// the life of the process after that.
struct DbusLibrary {
  ErrorInit errorInit = nullptr;
  ErrorFree errorFree = nullptr;
  ConnectionOpenPrivate connectionOpenPrivate = nullptr;
  ConnectionSetExitOnDisconnect connectionSetExitOnDisconnect = nullptr;
  ConnectionClose connectionClose = nullptr;
  ConnectionUnref connectionUnref = nullptr;
  SendWithReplyAndBlock sendWithReplyAndBlock = nullptr;
  MessageNewMethodCall messageNewMethodCall = nullptr;
  MessageAppendArgs messageAppendArgs = nullptr;
  MessageUnref messageUnref = nullptr;
  IterInit iterInit = nullptr;
  IterArgType iterArgType = nullptr;
  IterRecurse iterRecurse = nullptr;
  IterGetBasic iterGetBasic = nullptr;
};

// Shared by every connection in the process. initializeDbus writes them once, and nothing writes
// them afterwards.
std::once_flag dbusOnce;
Status dbusInitErr;
DbusLibrary dbus;

// dlerror returns null when no error is pending, hence the fallback text.
std::string loaderError() {
  const char* text = dlerror();
  return text ? text : "unknown dynamic loader error";
}

template <typename Fn>
Status resolve(void* library, const char* name, Fn& entry) {
  // Clears any earlier loader error, so the text read after a failed dlsym belongs to this lookup.
  dlerror();
  void* symbol = dlsym(library, name);
  if (!symbol) return Error{fmt::format("{} lacks {}: {}", kLibrary, name, loaderError())};
  entry = reinterpret_cast<Fn>(symbol);
  // An empty Status means the symbol was found.
  return std::nullopt;
}

// Loaded once and kept: libdbus holds process-wide state of its own.
Status loadLibrary() {
  // RTLD_NOW binds the library's own symbols at load time, so an incomplete install fails here
  // rather than at the first call.
  void* library = dlopen(kLibrary, RTLD_NOW | RTLD_LOCAL);
  if (!library) return Error{loaderError()};
  DbusLibrary loaded;
  // All lookups run before the loop starts. The first failure in list order is the one reported,
  // and the handle is closed before returning it.
  for (Status missing : {resolve(library, "dbus_error_init", loaded.errorInit),
                         resolve(library, "dbus_error_free", loaded.errorFree),
                         resolve(library, "dbus_connection_open_private", loaded.connectionOpenPrivate),
                         resolve(library, "dbus_connection_set_exit_on_disconnect",
                                 loaded.connectionSetExitOnDisconnect),
                         resolve(library, "dbus_connection_close", loaded.connectionClose),
                         resolve(library, "dbus_connection_unref", loaded.connectionUnref),
                         resolve(library, "dbus_connection_send_with_reply_and_block", loaded.sendWithReplyAndBlock),
                         resolve(library, "dbus_message_new_method_call", loaded.messageNewMethodCall),
                         resolve(library, "dbus_message_append_args", loaded.messageAppendArgs),
                         resolve(library, "dbus_message_unref", loaded.messageUnref),
                         resolve(library, "dbus_message_iter_init", loaded.iterInit),
                         resolve(library, "dbus_message_iter_get_arg_type", loaded.iterArgType),
                         resolve(library, "dbus_message_iter_recurse", loaded.iterRecurse),
                         resolve(library, "dbus_message_iter_get_basic", loaded.iterGetBasic)}) {
    if (missing) {
      dlclose(library);
      return missing;
    }
  }
  // Current libdbus makes itself thread-safe on first use; older ones need this call
  // before any other, as connections may be opened by several threads at once.
  if (auto threadsInit = reinterpret_cast<ThreadsInitDefault>(dlsym(library, "dbus_threads_init_default"))) {
    threadsInit();
  }
  // Published only once every entry point resolved, so a failed load leaves the table all null.
  // The handle stays open from here on.
  dbus = loaded;
  return std::nullopt;
}

Status initializeDbus() {
  // call_once keeps the first outcome. A library that failed to load is not tried again in this
  // process, and every caller gets that same error.
  std::call_once(dbusOnce, [] { dbusInitErr = loadLibrary(); });
  return dbusInitErr;
}

// Takes over what the library reported, freeing its record.
DbusError takeError(RawError& raw, const char* fallback) {
  // A missing name becomes empty and a missing message becomes the caller's fallback, for example
  // the bus address when opening fails. The record must have been through errorInit first.
  DbusError error{raw.name ? raw.name : "", raw.message ? raw.message : fallback};
  dbus.errorFree(&raw);
  return error;
}

int timeoutMs(std::chrono::milliseconds timeout) {
  // Never passes zero or a negative value: 0 ms and -5 ms both become 1, so -1, which libdbus
  // reads as its default timeout, cannot slip through.
  return static_cast<int>(std::max<std::chrono::milliseconds::rep>(timeout.count(), 1));
}

// Gives back the library's result, which is false only when it could not grow the message.
DbusBool append(void* message, const DbusArgument& argument) {
  return std::visit(
      [&](auto value) -> DbusBool {
        using T = decltype(value);
        // const char* keeps the string type. libdbus takes the address of every value, strings
        // included, which is why &value is passed in all four cases.
        int type = kTypeString;
        if constexpr (std::is_same_v<T, uint64_t>) type = kTypeUint64;
        if constexpr (std::is_same_v<T, uint32_t>) type = kTypeUint32;
        if constexpr (std::is_same_v<T, int32_t>) type = kTypeInt32;
        return dbus.messageAppendArgs(message, type, &value, kTypeInvalid);
      },
      argument);
}

// The reply to one call (to be freed with messageUnref), or why there is none.
std::variant<void*, DbusError> callForReply(void* connection, const DbusObject& object, const char* method,
                                            std::initializer_list<DbusArgument> arguments,
                                            std::chrono::milliseconds timeout) {
  // Every exit from here on unrefs the request, so a failed append does not leak it.
  void* message = dbus.messageNewMethodCall(object.service, object.path, object.interface, method);
  if (!message) return DbusError{"", "out of memory"};
  for (const auto& argument : arguments) {
    if (!append(message, argument)) {
      dbus.messageUnref(message);
      return DbusError{"", "out of memory"};
    }
  }
  // The record has to be initialised before the call; the library fills it in only when it returns
  // no reply.
  RawError raw{};
  dbus.errorInit(&raw);
  void* reply = dbus.sendWithReplyAndBlock(connection, message, timeoutMs(timeout), &raw);
  // The request is released whether or not a reply came; the reply is a separate message.
  dbus.messageUnref(message);
  if (!reply) return takeError(raw, "no reply");
  // The caller owns the reply and must unref it.
  return reply;
}

}  // namespace

std::string DbusError::describe() const {
  // For example, {"", "out of memory"} gives "out of memory", and {"X.Denied", "no"} gives
  // "X.Denied: no".
  if (name.empty()) return message;
  if (message.empty()) return name;
  return name + ": " + message;
}

Result<DbusConnection> DbusConnection::openSystemBus(std::chrono::milliseconds timeout) {
  // Fails with the loader's text when the library is missing, before any bus is touched.
  if (auto failure = initializeDbus()) return *failure;
  const char* configured = std::getenv("DBUS_SYSTEM_BUS_ADDRESS");
  // An empty variable counts as unset.
  const char* address = configured && *configured ? configured : kDefaultSystemBus;
  RawError raw{};
  dbus.errorInit(&raw);
  void* rawConnection = dbus.connectionOpenPrivate(address, &raw);
  if (!rawConnection) return Error{fmt::format("no system bus: {}", takeError(raw, address).describe())};
  // A lost bus must not end the daemon (libdbus's default for shared bus connections).
  dbus.connectionSetExitOnDisconnect(rawConnection, 0);
  // Owned from here on: the early return below closes and frees the connection through the
  // destructor.
  DbusConnection connection(rawConnection);
  // The bus answers nothing before Hello; sent here as dbus_bus_register would, but
  // within our own timeout.
  const DbusObject bus{"org.freedesktop.DBus", "/org/freedesktop/DBus", "org.freedesktop.DBus"};
  // Hello takes no arguments, and its reply, the connection's unique bus name, is dropped.
  if (auto refused = connection.call(bus, "Hello", {}, timeout)) {
    return Error{fmt::format("no system bus: {}", refused->describe())};
  }
  return connection;
}

std::optional<DbusError> DbusConnection::call(const DbusObject& object, const char* method,
                                              std::initializer_list<DbusArgument> arguments,
                                              std::chrono::milliseconds timeout) {
  // Only whether a reply came matters; its contents are not read.
  auto reply = callForReply(connection_, object, method, arguments, timeout);
  if (auto* failure = std::get_if<DbusError>(&reply)) return std::move(*failure);
  dbus.messageUnref(std::get<void*>(reply));
  return std::nullopt;
}

std::optional<DbusError> DbusConnection::integerProperty(const DbusObject& object, const char* name, int64_t& value,
                                                         std::chrono::milliseconds timeout) {
  const DbusObject properties{object.service, object.path, "org.freedesktop.DBus.Properties"};
  // Properties.Get takes the interface name and the property name, and answers with one variant
  // holding the value.
  auto reply = callForReply(connection_, properties, "Get", {object.interface, name}, timeout);
  if (auto* failure = std::get_if<DbusError>(&reply)) return std::move(*failure);
  void* message = std::get<void*>(reply);
  std::optional<DbusError> failure;
  RawIterator top{};
  RawIterator variant{};
  int type = kTypeInvalid;
  // A reply that is not a single variant leaves type invalid, which ends in the "not an integer"
  // failure.
  if (dbus.iterInit(message, &top) && dbus.iterArgType(&top) == kTypeVariant) {
    dbus.iterRecurse(&top, &variant);
    type = dbus.iterArgType(&variant);
  }
  // Each branch reads into a variable of the wire width before widening. A uint32 of 4000000000
  // therefore stays positive in value.
  if (type == kTypeInt32) {
    int32_t number = 0;
    dbus.iterGetBasic(&variant, &number);
    value = number;
  } else if (type == kTypeUint32) {
    uint32_t number = 0;
    dbus.iterGetBasic(&variant, &number);
    value = number;
  } else if (type == kTypeInt64 || type == kTypeUint64) {
    int64_t number = 0;
    dbus.iterGetBasic(&variant, &number);
    value = number;
  } else {
    // value is left untouched on this path.
    failure = DbusError{"", fmt::format("{} of {} is not an integer", name, object.interface)};
  }
  // The reply is freed on every path once it has been read, the failure included.
  dbus.messageUnref(message);
  return failure;
}

void DbusConnection::reset() noexcept {
  // Does nothing a second time, or on a default-built or moved-from object.
  if (!connection_) return;
  // A private connection has to be closed before its last reference is dropped; closing alone does
  // not free it.
  dbus.connectionClose(connection_);
  dbus.connectionUnref(std::exchange(connection_, nullptr));
}

}  // namespace corvane::lib
