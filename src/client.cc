/*
 * Reads and writes ClientData's text fields through the shared field helpers, each under a fixed
 * field name. Client keeps its connections twice: as a singly linked list in insertion order and
 * as an index from session id to node. Both are changed only while holding one static mutex, which
 * every Client shares. Client allocates each node and frees it in unlinkAndDelete. A connection a
 * whole lifetime old is dropped whenever a connection is added or cleanup runs. The private
 * helpers take the held lock by reference, so they can only be called with it held.
 */
#include "client.h"

#include <memory>

#include "entity_fields.h"

namespace ostrel {

namespace {
constexpr int kClient = DataType::ClientData;
constexpr std::chrono::hours kConnectionLifetime{24};
}  // namespace

void ClientData::setName(const char* name) { fields::setText(kClient, this, &ClientName, "clientname", name); }
void ClientData::setKey(const char* key) { fields::setText(kClient, this, &ClientKey, "clientkey", key); }
void ClientData::setKrbKey(const std::string& key) { fields::setText(kClient, this, &ClientKrbKey, "krbkey", key); }

const char* ClientData::getName() { return fields::getText(kClient, this, &ClientName, "clientname"); }
const char* ClientData::getKey() { return fields::getText(kClient, this, &ClientKey, "clientkey"); }
const std::string ClientData::getKrbKey() { return fields::getTextOrLog(kClient, this, &ClientKrbKey, "krbkey"); }

ClientConnections::ClientConnections(const uuid& id, const AuthBackend& backend, const class ClientData& data,
                                     std::chrono::steady_clock::time_point created)
    : _backend(backend), _sessionId(id), _Data(data), _created(created) {}

std::mutex Client::_lockConnection;

Client::Client(ConnectionClock clock) : _clock(std::move(clock)) {}

// Each copied connection takes a fresh creation time from this Client's clock, so its age starts
// over. If an allocation throws partway, the nodes already copied are freed before the exception
// goes on.
Client::Client(const Client& other) : _clock(other._clock) {
  std::unique_lock<std::mutex> held(_lockConnection);
  try {
    for (ClientConnections* c = other._firstConnection; c != nullptr; c = c->_next) {
      auto copy = std::make_unique<ClientConnections>(c->_sessionId, c->_backend, c->_Data, _clock());
      _connectionIndex.emplace(copy->_sessionId, copy.get());
      // release comes only after both the index entry and the link exist, so a throwing emplace
      // still frees the node through the unique_ptr.
      append(held, copy.release());
    }
  } catch (...) {
    while (_firstConnection != nullptr) unlinkAndDelete(held, nullptr, _firstConnection);
    throw;
  }
}

Client::~Client() {
  std::unique_lock<std::mutex> held(_lockConnection);
  while (_firstConnection != nullptr) unlinkAndDelete(held, nullptr, _firstConnection);
}

ClientConnections* Client::addConnection(AuthBackend& backend, const class ClientData& data) {
  std::unique_lock<std::mutex> held(_lockConnection);
  dropExpired(held);
  uuid id;
  // Ids are drawn until one is absent from the index, so a generated duplicate is never handed
  // out.
  do id.generate();
  while (_connectionIndex.count(id) != 0);
  auto connection = std::make_unique<ClientConnections>(id, backend, data, _clock());
  _connectionIndex.emplace(id, connection.get());
  append(held, connection.get());
  // The caller gets a pointer to a node that this Client still owns; it is freed on removal, on
  // expiry or when the Client is destroyed.
  return connection.release();
}

// Walks the list instead of the index because unlinking needs the predecessor node; an unknown id
// changes nothing.
void Client::delConnection(const uuid& id) {
  std::unique_lock<std::mutex> held(_lockConnection);
  ClientConnections* previous = nullptr;
  for (ClientConnections* c = _firstConnection; c != nullptr; previous = c, c = c->_next) {
    if (*c == id) {
      unlinkAndDelete(held, previous, c);
      return;
    }
  }
}

bool Client::checkConnection(const uuid& id) {
  std::lock_guard<std::mutex> held(_lockConnection);
  return _connectionIndex.count(id) != 0;
}

ClientConnections* Client::findConnection(const uuid& id) {
  std::lock_guard<std::mutex> held(_lockConnection);
  auto found = _connectionIndex.find(id);
  // The pointer outlives the lock and stays valid only until the node is removed or expires.
  return found == _connectionIndex.end() ? nullptr : found->second;
}

void Client::cleanupExpiredConnections() {
  std::unique_lock<std::mutex> held(_lockConnection);
  dropExpired(held);
}

ClientConnections* Client::ConnectionData() {
  std::lock_guard<std::mutex> held(_lockConnection);
  return _firstConnection;
}

void Client::dropExpired(std::unique_lock<std::mutex>& held) {
  const auto now = _clock();
  ClientConnections* previous = nullptr;
  ClientConnections* c = _firstConnection;
  while (c != nullptr) {
    // The next node is saved first because unlinkAndDelete frees the current one.
    ClientConnections* following = c->_next;
    // Ages count in whole hours: 23 h 59 min is still young.
    if (std::chrono::duration_cast<std::chrono::hours>(now - c->_created) >= kConnectionLifetime)
      unlinkAndDelete(held, previous, c);
    else
      previous = c;
    c = following;
  }
}

void Client::append(std::unique_lock<std::mutex>&, ClientConnections* connection) {
  connection->_next = nullptr;
  if (_lastConnection == nullptr) _firstConnection = connection;
  else _lastConnection->_next = connection;
  _lastConnection = connection;
}

void Client::unlinkAndDelete(std::unique_lock<std::mutex>&, ClientConnections* previous,
                             ClientConnections* connection) {
  if (previous == nullptr) _firstConnection = connection->_next;
  else previous->_next = connection->_next;
  // When the tail is removed, the tail moves back to its predecessor, which is null once the list
  // is empty.
  if (_lastConnection == connection) _lastConnection = previous;
  _connectionIndex.erase(connection->_sessionId);
  delete connection;
}

}  // namespace ostrel
