// The registry and the event log on disk: one SQLite database in WAL mode.
// Every change is one committed transaction; all SQL uses bound parameters.
#pragma once

#include "ntlayer/base.h"
#include "sysproc/wire.h"

#include <condition_variable>
#include <cstdint>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

struct sqlite3;
struct sqlite3_stmt;

namespace ntl::sysproc {

class StatementCache;

// How large the event log may grow and which events may make room.
struct LogLimits {
  uint64_t max_size = 0;   // bytes of stored events
  uint32_t retention = 0;  // seconds an event is kept before it may be overwritten;
                           // 0: overwrite as needed, 0xFFFFFFFF: never
  uint64_t per_account = 0;  // bytes of events of each account but root; 0: no budget
};

struct ValueRecord {
  std::string name;
  uint32_t type = 0;
  std::string data;
};

class Store {
 public:
  // Opens (creating on first start) the database; null with a message on failure.
  static std::unique_ptr<Store> Open(const std::string &path, std::string *error);
  ~Store();
  Store(const Store &) = delete;
  Store &operator=(const Store &) = delete;

  // Keys are numbered by the database; a deleted key's number never returns.
  // The hive root of `hive` ("HKLM", "U:<uid>"), created when missing.
  DWORD HiveRoot(const std::string &hive, uint64_t *key);
  // The hive a key belongs to; ERROR_KEY_DELETED when the key is gone.
  DWORD KeyHive(uint64_t key, std::string *hive);
  // Walks (and with create, makes) the path below base.
  DWORD OpenPath(uint64_t base, const std::string &path, bool create, uint64_t *key, bool *created);
  DWORD EnumKey(uint64_t key, uint32_t index, std::string *name);
  DWORD EnumValue(uint64_t key, uint32_t index, ValueRecord *value);
  DWORD QueryValue(uint64_t key, const std::string &name, ValueRecord *value);
  DWORD SetValue(uint64_t key, const std::string &name, uint32_t type, const std::string &data);
  // Sets the values in order, in one transaction: all of them or none.
  DWORD SetValues(uint64_t key, const std::vector<ValueRecord> &values);
  DWORD DeleteValue(uint64_t key, const std::string &name);
  // Deletes a key without subkeys (ERROR_ACCESS_DENIED when it has some).
  DWORD DeleteKey(uint64_t base, const std::string &path);
  // Deletes a key with everything below it.
  DWORD DeleteTree(uint64_t key);
  // Subkey names of a key, in insertion order.
  DWORD ListKeys(uint64_t key, std::vector<std::string> *names);
  DWORD ListValues(uint64_t key, std::vector<ValueRecord> *values);

  // Events: stores one (filling in id), overwriting the oldest ones that the
  // limits allow: the reporter's own beyond its budget, and when the log is
  // full the oldest of all (LocalSystem's only for LocalSystem's own);
  // ERROR_LOG_FILE_FULL when none may go.
  DWORD AddEvent(wire::EventRecord *event, const LogLimits &limits);

  // Within its scope the registry changes of the calling thread are
  // committed without a flush: they survive a crash of the system process,
  // and a crash of the machine leaves the database consistent but may lose
  // them. For what is worth nothing after a restart anyway. Every other
  // change is flushed before it is acknowledged.
  class Volatile {
   public:
    Volatile();
    ~Volatile();
    Volatile(const Volatile &) = delete;
    Volatile &operator=(const Volatile &) = delete;
  };
  // Those after an id, oldest first: at most max events and, beyond the
  // first, at most max_bytes of them (as EventSize counts); only those the
  // uid reporter reported unless it is negative.
  std::vector<wire::EventRecord> ReadEvents(uint64_t after, uint32_t max, const std::string &source,
                                            uint32_t type_mask, uint64_t max_bytes, int64_t reporter = -1);
  // Bytes that the stored events take, as the limits count them.
  uint64_t LogSize();
  // What one event counts against the log's size.
  static uint64_t EventSize(const wire::EventRecord &event);
  uint64_t LastEventId();
  // Waits until an event newer than `after` exists or the time runs out.
  void WaitForEvent(uint64_t after, int timeout_ms);

 private:
  explicit Store(sqlite3 *db);
  // Runs statements given as text (the schema).
  bool Exec(const char *sql);
  // Runs one statement without a result, prepared once.
  bool Run(const char *sql);
  DWORD Fail();
  DWORD FindChild(uint64_t parent, const std::string &name, uint64_t *child);
  DWORD ValueRow(uint64_t key, const std::string &name, int64_t *row);
  DWORD ChildCount(uint64_t key, int64_t *count);
  // One value's row, under the lock and inside the caller's transaction, if any.
  DWORD PutValue(uint64_t key, const std::string &name, uint32_t type, const std::string &data);
  DWORD DeleteTreeLocked(uint64_t key);
  // Sets the connection's flushing to what the calling thread's change
  // needs; under the lock, before the change.
  void Durable();
  bool Begin();
  DWORD Commit();
  void Rollback();

  sqlite3 *db_;
  std::unique_ptr<StatementCache> statements_;
  std::mutex lock_;
  bool flushing_ = true;  // synchronous=FULL on the connection
  std::condition_variable event_added_;
  uint64_t last_event_ = 0;
  uint64_t log_bytes_ = 0;
  std::map<uint32_t, uint64_t> bytes_of_;  // the stored events' bytes by reporter uid
};

}  // namespace ntl::sysproc
