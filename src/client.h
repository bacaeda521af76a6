#pragma once
// Clients: registered programs identified by a name and a key, their manager, and the registry
// of live client connections that expire after 24 hours.
//
// The DataType enumerator ClientData (types.h) hides this class's name in namespace ostrel, so
// outside the class it is named with the class key: `class ostrel::ClientData client(id);`.

#include <chrono>
#include <cstddef>
#include <functional>
#include <mutex>
#include <string>
#include <unordered_map>
#include <vector>

#include "backend.h"
#include "clock.h"
#include "entity_manager.h"
#include "ostrel.h"

namespace ostrel {

// One client's field records (DataType ClientData, 5). getName and getKey return pointers into
// this object's own buffers, valid until the field is set again or the object ends, and throw
// the reader's message for a missing field; getKrbKey logs the reader's message and returns ""
// instead. Keys are stored as given and never logged. Used by one thread at a time.
class ClientData : public AuthData {
 public:
  explicit ClientData(const uuid& id) : AuthData(id) {}
  ClientData(const ClientData& src) : AuthData(src) {}  // the copy's bindings find the copy's records

  void setName(const char* name);
  void setKey(const char* key);
  void setKrbKey(const std::string& key);

  const char* getName();
  const char* getKey();
  const std::string getKrbKey();

  AuthData::Record* ClientName = nullptr;    // "clientname", text (name field)
  AuthData::Record* ClientKey = nullptr;     // "clientkey", text: the client's key
  AuthData::Record* ClientKrbKey = nullptr;  // "krbkey", text: the Kerberos key
};

// The steady clock that dates connections: the real clock of the Clock seam (clock.h) by
// default; tests give one they can move.
using ConnectionClock = std::function<std::chrono::steady_clock::time_point()>;

// One live connection of a client: its own backend on the client's database, a copy of the
// client's data, a generated id and its creation time. Owned by the Client registry that made
// it; a pointer to it is valid until it is removed, expires or its registry ends.
class ClientConnections {
 public:
  ClientConnections(const uuid& id, const AuthBackend& backend, const class ClientData& data,
                    std::chrono::steady_clock::time_point created);
  ClientConnections(const ClientConnections&) = delete;
  ClientConnections& operator=(const ClientConnections&) = delete;

  ClientConnections* next() { return _next; }
  AuthBackend* getBackend() { return &_backend; }
  uuid getId() const { return _sessionId; }
  bool operator==(const uuid& id) const { return _sessionId == id; }

 private:
  friend class Client;

  ClientConnections* _next = nullptr;  // the next connection of the registry's list
  AuthBackend _backend;
  uuid _sessionId;
  class ClientData _Data;
  std::chrono::steady_clock::time_point _created;
};

// Manager of clients (the shared entity pattern, name field "clientname"; a client without a
// name is refused on create with the reader's message) and a registry of live connections,
// oldest first. A connection expires once it is 24 hours old by the registry's clock; expired
// connections are dropped by the next addConnection.
//
// Thread safety: the entity operations are stateless and thread-safe. Registry operations,
// copying and destruction serialise on one process-wide lock shared by all registries. Walking
// the list from ConnectionData() with next() takes no lock and must not overlap with additions
// or removals on other threads.
class Client : public EntityManager<Client, class ClientData> {
 public:
  Client() : Client([] { return Clock::real().steadyNow(); }) {}
  explicit Client(ConnectionClock clock);
  Client(const Client& other);  // copies every connection, dated now
  Client& operator=(const Client&) = delete;
  ~Client();

  // A null or empty name is not looked up.
  static bool exits(AuthBackend& backend, const uuid& id, const char* name, int& out) {
    return EntityManager::exits(backend, id, name, out);
  }
  static void edit(AuthBackend& backend, class ClientData& data) { EntityManager::edit(backend, data); }

  // Drops expired connections, then makes, registers and returns a new connection with a
  // generated id, a copy of backend (a second front on the same database) and of data.
  ClientConnections* addConnection(AuthBackend& backend, const class ClientData& data);
  // Removes and deletes the connection; an id not registered changes nothing.
  void delConnection(const uuid& id);
  // Whether the id is registered; an expired connection counts until the next addConnection.
  bool checkConnection(const uuid& id);
  ClientConnections* findConnection(const uuid& id);
  // Removes connections 24 hours old or older.
  void cleanupExpiredConnections();
  // The oldest connection, for walking the list with next(); null when there is none.
  ClientConnections* ConnectionData();

 private:
  friend EntityManager;
  static constexpr EntityKind kKind = {DataType::ClientData, "clientname",
                                       "Create Client: Clientname already Exists aborting!",
                                       "Create Client: UUID already Exists aborting!", nullptr,
                                       "client info uid required!", nullptr};
  static std::string nameOf(class ClientData& data) { return data.getName(); }
  static AuthData::Record*& nameBinding(class ClientData& data) { return data.ClientName; }

  // Each takes the held registry lock to show it is needed.
  void dropExpired(std::unique_lock<std::mutex>& held);
  void append(std::unique_lock<std::mutex>& held, ClientConnections* connection);
  void unlinkAndDelete(std::unique_lock<std::mutex>& held, ClientConnections* previous, ClientConnections* connection);

  static std::mutex _lockConnection;  // guards the lists and indexes of every registry

  ClientConnections* _firstConnection = nullptr;
  ClientConnections* _lastConnection = nullptr;
  std::unordered_map<uuid, ClientConnections*> _connectionIndex;
  ConnectionClock _clock;
};

}  // namespace ostrel
