/*
 * Stores a tree of registry keys and values, and an event log, in one SQLite database. Public
 * calls take the store's mutex. Calls that change data first choose their durability and use a
 * transaction where several rows must change together. SQL runs through a short-lived statement
 * wrapper that borrows from a cache of prepared statements and gives them back on scope exit. The
 * event log also keeps running byte totals and the newest id in memory: they are rebuilt when the
 * database is opened, updated only after a commit, and used to enforce limits and wake waiting
 * readers.
 */
#include "sysproc/store.h"

#include <sqlite3.h>

#include <algorithm>
#include <chrono>
#include <cstring>
#include <set>
#include <utility>
#include <vector>

namespace ntl::sysproc {

// The connection's prepared statements, kept for reuse: preparing a
// statement costs more than running it. Used under the store's lock only.
class StatementCache {
 public:
  explicit StatementCache(sqlite3 *db) : db_(db) {}
  // Finalizes idle statements only, so each one handed out must have come back through Give before
  // the cache goes.
  ~StatementCache() {
    for (auto &idle : idle_) sqlite3_finalize(idle.second);
  }
  StatementCache(const StatementCache &) = delete;
  StatementCache &operator=(const StatementCache &) = delete;

  // A statement of sql (a literal: it is known by its address) with nothing
  // bound, or null when it cannot be prepared. One in use is not handed out
  // twice: a second one is prepared.
  sqlite3_stmt *Take(const char *sql) {
    for (size_t i = 0; i < idle_.size(); ++i) {
      if (idle_[i].first != sql) continue;
      sqlite3_stmt *s = idle_[i].second;
      // The last entry fills the hole, which avoids shifting the rest; the order of idle
      // statements carries no meaning.
      idle_[i] = idle_.back();
      idle_.pop_back();
      return s;
    }
    sqlite3_stmt *s = nullptr;
    if (sqlite3_prepare_v2(db_, sql, -1, &s, nullptr) != SQLITE_OK) {
      sqlite3_finalize(s);
      return nullptr;
    }
    return s;
  }
  // Back for the next use: reset (which ends its read of the database), its
  // parameters cleared.
  void Give(const char *sql, sqlite3_stmt *s) {
    if (!s) return;
    sqlite3_reset(s);
    sqlite3_clear_bindings(s);
    // Beyond 64 idle statements a returned one is finalized, so a burst of nested use can't make
    // the cache grow without limit.
    if (idle_.size() < kMaxIdle)
      idle_.emplace_back(sql, s);
    else
      sqlite3_finalize(s);
  }

 private:
  static constexpr size_t kMaxIdle = 64;
  sqlite3 *db_;
  std::vector<std::pair<const char *, sqlite3_stmt *>> idle_;
};

namespace {

// One statement with bound parameters, taken from the cache and given back
// on every path.
class Stmt {
 public:
  // Nothing is thrown or reported when preparing fails: ok_ stays false, the binds do nothing and
  // step gives SQLITE_ERROR, so callers need only check the result of step.
  Stmt(StatementCache &cache, const char *sql) : cache_(cache), sql_(sql), s_(cache.Take(sql)), ok_(s_ != nullptr) {}
  ~Stmt() { cache_.Give(sql_, s_); }
  Stmt(const Stmt &) = delete;
  Stmt &operator=(const Stmt &) = delete;
  bool ok() const { return ok_; }
  Stmt &bind(int i, int64_t v) {
    ok_ = ok_ && sqlite3_bind_int64(s_, i, v) == SQLITE_OK;
    return *this;
  }
  Stmt &bind(int i, const std::string &v) {
    // SQLITE_TRANSIENT makes SQLite copy the bytes at once. Callers bind temporaries such as the
    // result of wire::fold_name, which are gone before step runs.
    ok_ = ok_ && sqlite3_bind_text(s_, i, v.data(), static_cast<int>(v.size()), SQLITE_TRANSIENT) == SQLITE_OK;
    return *this;
  }
  Stmt &blob(int i, const std::string &v) {
    ok_ = ok_ && sqlite3_bind_blob(s_, i, v.empty() ? "" : v.data(), static_cast<int>(v.size()),
                                   SQLITE_TRANSIENT) == SQLITE_OK;
    return *this;
  }
  // SQLITE_ROW, SQLITE_DONE or an error.
  int step() { return ok_ ? sqlite3_step(s_) : SQLITE_ERROR; }
  int64_t i64(int c) { return sqlite3_column_int64(s_, c); }
  // Reads text and blob columns alike, by pointer and length, so zero bytes inside a value
  // survive. The pointer is fetched before the length, the order SQLite advises, and a null
  // pointer becomes an empty string.
  std::string text(int c) {
    const void *p = sqlite3_column_blob(s_, c);
    int n = sqlite3_column_bytes(s_, c);
    return p ? std::string(static_cast<const char *>(p), static_cast<size_t>(n)) : std::string();
  }

 private:
  StatementCache &cache_;
  const char *sql_;
  sqlite3_stmt *s_;
  bool ok_;
};

// Splits a registry path at backslashes; empty components (doubled or
// trailing separators) are skipped, a leading separator is refused.
bool split_path(const std::string &path, std::vector<std::string> *parts) {
  // For example "A\\B\" with a doubled and a trailing separator gives the parts A and B. An empty
  // path gives no parts and succeeds, which OpenPath takes as the base key itself. After a refusal
  // parts may already hold some components.
  if (!path.empty() && path[0] == '\\') return false;
  size_t start = 0;
  while (start <= path.size()) {
    size_t end = path.find('\\', start);
    if (end == std::string::npos) end = path.size();
    if (end > start) {
      // The limit of 255 counts bytes of the stored string, not characters.
      if (end - start > 255) return false;
      parts->push_back(path.substr(start, end - start));
    }
    start = end + 1;
  }
  return true;
}

// Writes the count and then each string, the layout decode_strings reads back. EventSize measures
// this encoding, so a change of layout also changes how large events count.
std::string encode_strings(const std::vector<std::string> &strings) {
  wire::Writer w;
  w.u32(static_cast<uint32_t>(strings.size()));
  for (const auto &s : strings) w.str(s);
  return w.take();
}

// An event's size as the log counts it: a fixed header (an event record's on
// Windows) and the bytes of its texts, strings and data. EventSize and the
// query below must agree.
constexpr uint64_t kEventHeader = 56;
// length() of a TEXT value counts characters, so the text columns are cast to BLOB to count bytes:
// "é" in UTF-8 is 1 character but 2 bytes. The strings and data columns are bound as blobs and
// need no cast. The 56 repeats kEventHeader and must change with it.
#define EVENT_SIZE_SQL                                                                                    \
  "(56 + length(CAST(source AS BLOB)) + length(CAST(account AS BLOB)) + length(CAST(computer AS BLOB))" \
  " + length(strings) + length(data))"

std::vector<std::string> decode_strings(const std::string &blob) {
  wire::Reader r(blob);
  std::vector<std::string> out;
  uint32_t n = r.u32();
  // The reader's state is tested on each round, so a count larger than the blob really holds ends
  // the loop at the first failed read.
  for (uint32_t i = 0; i < n && r.ok(); ++i) out.push_back(r.str());
  return out;
}

}  // namespace

std::unique_ptr<Store> Store::Open(const std::string &path, std::string *error) {
  sqlite3 *db = nullptr;
  int rc = sqlite3_open_v2(path.c_str(), &db, SQLITE_OPEN_READWRITE | SQLITE_OPEN_CREATE | SQLITE_OPEN_FULLMUTEX,
                           nullptr);
  if (rc != SQLITE_OK) {
    *error = db ? sqlite3_errmsg(db) : sqlite3_errstr(rc);
    // A failed open can still leave a handle that has to be closed. Its message is copied before
    // that, since it belongs to the handle.
    sqlite3_close(db);
    return nullptr;
  }
  // From here the Store owns the connection, so a later early return closes it through the
  // destructor.
  std::unique_ptr<Store> s(new Store(db));
  // A lock held by another connection to the same file is waited for up to 5 seconds before a
  // statement fails as busy.
  sqlite3_busy_timeout(db, 5000);
  // WAL: a crash of the process or the machine leaves the database
  // consistent whatever the setting below. Each change then chooses its
  // durability (Durable): a flush at commit, so that an acknowledged change
  // survives a crash of the machine too, or none (Volatile).
  const char *schema =
      "PRAGMA journal_mode=WAL;"
      "PRAGMA synchronous=FULL;"
      "CREATE TABLE IF NOT EXISTS reg_keys("
      " id INTEGER PRIMARY KEY AUTOINCREMENT, parent INTEGER NOT NULL,"
      " name TEXT NOT NULL, fold TEXT NOT NULL, UNIQUE(parent, fold));"
      "CREATE TABLE IF NOT EXISTS reg_values("
      " id INTEGER PRIMARY KEY AUTOINCREMENT, key INTEGER NOT NULL,"
      " name TEXT NOT NULL, fold TEXT NOT NULL, type INTEGER NOT NULL, data BLOB NOT NULL,"
      " UNIQUE(key, fold));"
      "CREATE TABLE IF NOT EXISTS events("
      " id INTEGER PRIMARY KEY AUTOINCREMENT, time INTEGER NOT NULL, source TEXT NOT NULL,"
      " type INTEGER NOT NULL, category INTEGER NOT NULL, event_id INTEGER NOT NULL,"
      " uid INTEGER NOT NULL, account TEXT NOT NULL, computer TEXT NOT NULL,"
      " strings BLOB NOT NULL, data BLOB NOT NULL);"
      "CREATE INDEX IF NOT EXISTS events_by_reporter ON events(uid, id);";
  // The schema is several statements in one string, which sqlite3_exec runs in turn; a prepared
  // statement would cover only the first.
  if (!s->Exec(schema)) {
    *error = sqlite3_errmsg(db);
    return nullptr;
  }
  // Rebuilds the totals AddEvent maintains from now on. On an empty table MAX and SUM give NULL,
  // which COALESCE turns into 0.
  Stmt q(*s->statements_, "SELECT COALESCE(MAX(id), 0), COALESCE(SUM(" EVENT_SIZE_SQL "), 0) FROM events");
  if (q.step() == SQLITE_ROW) {
    s->last_event_ = static_cast<uint64_t>(q.i64(0));
    s->log_bytes_ = static_cast<uint64_t>(q.i64(1));
  }
  Stmt by(*s->statements_, "SELECT uid, SUM(" EVENT_SIZE_SQL ") FROM events GROUP BY uid");
  while (by.step() == SQLITE_ROW) s->bytes_of_[static_cast<uint32_t>(by.i64(0))] = static_cast<uint64_t>(by.i64(1));
  return s;
}

Store::Store(sqlite3 *db) : db_(db), statements_(std::make_unique<StatementCache>(db)) {}

Store::~Store() {
  // The cached statements go first: sqlite3_close refuses to close a connection that still has
  // unfinalized statements.
  statements_.reset();
  sqlite3_close(db_);
}

bool Store::Exec(const char *sql) { return sqlite3_exec(db_, sql, nullptr, nullptr, nullptr) == SQLITE_OK; }

// For statements that return no rows: a row as the first result counts as failure.
bool Store::Run(const char *sql) {
  Stmt s(*statements_, sql);
  return s.step() == SQLITE_DONE;
}

// Reads the error of the connection's latest call. It must therefore run before Rollback or any
// further statement, which would replace that error, and with the lock still held.
DWORD Store::Fail() {
  int rc = sqlite3_errcode(db_);
  if (rc == SQLITE_FULL) return ERROR_DISK_FULL;
  if (rc == SQLITE_CORRUPT || rc == SQLITE_NOTADB) return ERROR_REGISTRY_CORRUPT;
  return ERROR_REGISTRY_IO_FAILED;
}

namespace {
// A count rather than a flag, so nested scopes work: changes on this thread flush again only when
// the outermost scope has closed.
thread_local int t_volatile = 0;  // Store::Volatile scopes open on this thread
}  // namespace

Store::Volatile::Volatile() { ++t_volatile; }
Store::Volatile::~Volatile() { --t_volatile; }

void Store::Durable() {
  bool flush = t_volatile == 0;
  if (flush == flushing_) return;
  if (Run(flush ? "PRAGMA synchronous=FULL" : "PRAGMA synchronous=NORMAL")) flushing_ = flush;
}

// IMMEDIATE takes the write lock at the start, so waiting for another writer happens here and not
// halfway through the changes.
bool Store::Begin() { return Run("BEGIN IMMEDIATE"); }

DWORD Store::Commit() {
  if (Run("COMMIT")) return ERROR_SUCCESS;
  // The reason is read before the rollback overwrites it. The rollback is needed because a failed
  // COMMIT can leave the transaction open, and the next BEGIN would then fail.
  DWORD e = Fail();
  Rollback();
  return e;
}

// The result is ignored: after some errors SQLite has already rolled back by itself, and the
// statement then merely fails.
void Store::Rollback() { Run("ROLLBACK"); }

// Hive roots are the keys with parent 0, a number no row has since ids start at 1.
DWORD Store::HiveRoot(const std::string &hive, uint64_t *key) {
  std::lock_guard<std::mutex> g(lock_);
  Durable();
  if (FindChild(0, hive, key) == ERROR_SUCCESS) return ERROR_SUCCESS;
  // OR IGNORE covers a root that another connection added after the lookup; the second lookup then
  // finds that row's id.
  Stmt ins(*statements_, "INSERT OR IGNORE INTO reg_keys(parent, name, fold) VALUES(0, ?1, ?2)");
  ins.bind(1, hive).bind(2, wire::fold_name(hive));
  if (ins.step() != SQLITE_DONE) return Fail();
  return FindChild(0, hive, key);
}

// The caller holds the lock. Names are compared in folded form, which UNIQUE(parent, fold) keeps
// single under a parent. ERROR_FILE_NOT_FOUND means only that there is no such row; OpenPath
// relies on this to tell a missing key from a failed read.
DWORD Store::FindChild(uint64_t parent, const std::string &name, uint64_t *child) {
  Stmt q(*statements_, "SELECT id FROM reg_keys WHERE parent = ?1 AND fold = ?2");
  q.bind(1, static_cast<int64_t>(parent)).bind(2, wire::fold_name(name));
  int rc = q.step();
  if (rc == SQLITE_ROW) {
    *child = static_cast<uint64_t>(q.i64(0));
    return ERROR_SUCCESS;
  }
  return rc == SQLITE_DONE ? ERROR_FILE_NOT_FOUND : Fail();
}

DWORD Store::KeyHive(uint64_t key, std::string *hive) {
  std::lock_guard<std::mutex> g(lock_);
  // Climb to the hive root; the depth is bounded by the path limits.
  for (int depth = 0; depth < 4096; ++depth) {
    Stmt q(*statements_, "SELECT parent, name FROM reg_keys WHERE id = ?1");
    q.bind(1, static_cast<int64_t>(key));
    int rc = q.step();
    // Also the result when an ancestor's row is gone, not just the key's own.
    if (rc == SQLITE_DONE) return ERROR_KEY_DELETED;
    if (rc != SQLITE_ROW) return Fail();
    uint64_t parent = static_cast<uint64_t>(q.i64(0));
    if (parent == 0) {
      *hive = q.text(1);
      return ERROR_SUCCESS;
    }
    key = parent;
  }
  // Reached only when 4096 steps found no root, which also stops a loop in the parent links.
  return ERROR_REGISTRY_CORRUPT;
}

// Walks down the existing keys first, then creates what remains. With only A present, opening
// A\B\C stops at i = 1, adds B under A and C under B. *key is set only on success, and an empty
// path returns base without looking it up.
DWORD Store::OpenPath(uint64_t base, const std::string &path, bool create, uint64_t *key, bool *created) {
  std::vector<std::string> parts;
  if (!split_path(path, &parts)) return ERROR_BAD_PATHNAME;
  std::lock_guard<std::mutex> g(lock_);
  Durable();
  if (created) *created = false;
  uint64_t cur = base;
  size_t i = 0;
  for (; i < parts.size(); ++i) {
    uint64_t next;
    DWORD e = FindChild(cur, parts[i], &next);
    if (e == ERROR_FILE_NOT_FOUND) break;
    if (e != ERROR_SUCCESS) return e;
    cur = next;
  }
  if (i < parts.size()) {
    if (!create) return ERROR_FILE_NOT_FOUND;
    // The missing keys appear together or not at all.
    if (!Begin()) return Fail();
    for (; i < parts.size(); ++i) {
      Stmt ins(*statements_, "INSERT INTO reg_keys(parent, name, fold) VALUES(?1, ?2, ?3)");
      ins.bind(1, static_cast<int64_t>(cur)).bind(2, parts[i]).bind(3, wire::fold_name(parts[i]));
      if (ins.step() != SQLITE_DONE) {
        DWORD e = Fail();
        Rollback();
        return e;
      }
      // The new row becomes the parent of the next component. The row id is kept per connection,
      // so the lock must be held from the insert to this read.
      cur = static_cast<uint64_t>(sqlite3_last_insert_rowid(db_));
    }
    DWORD e = Commit();
    if (e != ERROR_SUCCESS) return e;
    if (created) *created = true;
  }
  *key = cur;
  return ERROR_SUCCESS;
}

DWORD Store::EnumKey(uint64_t key, uint32_t index, std::string *name) {
  std::lock_guard<std::mutex> g(lock_);
  // Ordered by id, hence by creation; index 2 is the third child. Deleting a key moves the later
  // ones down by one, so a caller that deletes while enumerating has to allow for the shift.
  Stmt q(*statements_, "SELECT name FROM reg_keys WHERE parent = ?1 ORDER BY id LIMIT 1 OFFSET ?2");
  q.bind(1, static_cast<int64_t>(key)).bind(2, static_cast<int64_t>(index));
  int rc = q.step();
  if (rc == SQLITE_ROW) {
    *name = q.text(0);
    return ERROR_SUCCESS;
  }
  return rc == SQLITE_DONE ? ERROR_NO_MORE_ITEMS : Fail();
}

DWORD Store::EnumValue(uint64_t key, uint32_t index, ValueRecord *value) {
  std::lock_guard<std::mutex> g(lock_);
  Stmt q(*statements_, "SELECT name, type, data FROM reg_values WHERE key = ?1 ORDER BY id LIMIT 1 OFFSET ?2");
  q.bind(1, static_cast<int64_t>(key)).bind(2, static_cast<int64_t>(index));
  int rc = q.step();
  if (rc == SQLITE_ROW) {
    value->name = q.text(0);
    value->type = static_cast<uint32_t>(q.i64(1));
    value->data = q.text(2);
    return ERROR_SUCCESS;
  }
  return rc == SQLITE_DONE ? ERROR_NO_MORE_ITEMS : Fail();
}

DWORD Store::QueryValue(uint64_t key, const std::string &name, ValueRecord *value) {
  std::lock_guard<std::mutex> g(lock_);
  Stmt q(*statements_, "SELECT name, type, data FROM reg_values WHERE key = ?1 AND fold = ?2");
  q.bind(1, static_cast<int64_t>(key)).bind(2, wire::fold_name(name));
  int rc = q.step();
  if (rc == SQLITE_ROW) {
    // The name as stored, which can differ in spelling from the one asked for.
    value->name = q.text(0);
    value->type = static_cast<uint32_t>(q.i64(1));
    value->data = q.text(2);
    return ERROR_SUCCESS;
  }
  return rc == SQLITE_DONE ? ERROR_FILE_NOT_FOUND : Fail();
}

// The caller holds the lock and has chosen the durability; SetValues also wraps it in a
// transaction.
DWORD Store::PutValue(uint64_t key, const std::string &name, uint32_t type, const std::string &data) {
  // A replaced value keeps its place in the enumeration and its stored name.
  Stmt q(*statements_,
         "INSERT INTO reg_values(key, name, fold, type, data) VALUES(?1, ?2, ?3, ?4, ?5)"
         " ON CONFLICT(key, fold) DO UPDATE SET type = excluded.type, data = excluded.data");
  q.bind(1, static_cast<int64_t>(key)).bind(2, name).bind(3, wire::fold_name(name));
  q.bind(4, static_cast<int64_t>(type)).blob(5, data);
  return q.step() == SQLITE_DONE ? ERROR_SUCCESS : Fail();
}

DWORD Store::SetValue(uint64_t key, const std::string &name, uint32_t type, const std::string &data) {
  std::lock_guard<std::mutex> g(lock_);
  Durable();
  return PutValue(key, name, type, data);
}

// All values are stored or none, with one commit for the whole batch. If two entries fold to the
// same name, the later one's type and data win under the first one's name.
DWORD Store::SetValues(uint64_t key, const std::vector<ValueRecord> &values) {
  std::lock_guard<std::mutex> g(lock_);
  Durable();
  if (!Begin()) return Fail();
  for (const auto &v : values) {
    DWORD e = PutValue(key, v.name, v.type, v.data);
    if (e != ERROR_SUCCESS) {
      Rollback();
      return e;
    }
  }
  return Commit();
}

DWORD Store::DeleteValue(uint64_t key, const std::string &name) {
  std::lock_guard<std::mutex> g(lock_);
  Durable();
  Stmt q(*statements_, "DELETE FROM reg_values WHERE key = ?1 AND fold = ?2");
  q.bind(1, static_cast<int64_t>(key)).bind(2, wire::fold_name(name));
  if (q.step() != SQLITE_DONE) return Fail();
  // A DELETE that matches nothing still succeeds, so the number of changed rows tells whether the
  // value existed.
  return sqlite3_changes(db_) > 0 ? ERROR_SUCCESS : ERROR_FILE_NOT_FOUND;
}

DWORD Store::ChildCount(uint64_t key, int64_t *count) {
  Stmt q(*statements_, "SELECT COUNT(*) FROM reg_keys WHERE parent = ?1");
  q.bind(1, static_cast<int64_t>(key));
  if (q.step() != SQLITE_ROW) return Fail();
  *count = q.i64(0);
  return ERROR_SUCCESS;
}

// Removes a single key with its values. A key that still has subkeys is refused; DeleteTree is the
// way to remove those.
DWORD Store::DeleteKey(uint64_t base, const std::string &path) {
  std::vector<std::string> parts;
  if (!split_path(path, &parts)) return ERROR_BAD_PATHNAME;
  // Deleting the key itself through an empty name is not allowed here.
  if (parts.empty()) return ERROR_ACCESS_DENIED;
  std::lock_guard<std::mutex> g(lock_);
  Durable();
  uint64_t cur = base;
  for (const auto &p : parts) {
    uint64_t next;
    DWORD e = FindChild(cur, p, &next);
    if (e != ERROR_SUCCESS) return e;
    cur = next;
  }
  int64_t children;
  DWORD e = ChildCount(cur, &children);
  if (e != ERROR_SUCCESS) return e;
  if (children > 0) return ERROR_ACCESS_DENIED;
  if (!Begin()) return Fail();
  Stmt dv(*statements_, "DELETE FROM reg_values WHERE key = ?1");
  dv.bind(1, static_cast<int64_t>(cur));
  Stmt dk(*statements_, "DELETE FROM reg_keys WHERE id = ?1");
  dk.bind(1, static_cast<int64_t>(cur));
  // When the first delete fails the second isn't run, so Fail still sees the error of the first.
  if (dv.step() != SQLITE_DONE || dk.step() != SQLITE_DONE) {
    e = Fail();
    Rollback();
    return e;
  }
  return Commit();
}

// Runs inside the caller's transaction and leaves the rollback to it. Subkeys go before their
// parent, and the recursion is as deep as the tree.
DWORD Store::DeleteTreeLocked(uint64_t key) {
  std::vector<uint64_t> children;
  {
    // The ids are collected in a block of their own, so the read has ended before rows are deleted
    // and the statement is back in the cache for the next level to reuse.
    Stmt q(*statements_, "SELECT id FROM reg_keys WHERE parent = ?1");
    q.bind(1, static_cast<int64_t>(key));
    int rc;
    while ((rc = q.step()) == SQLITE_ROW) children.push_back(static_cast<uint64_t>(q.i64(0)));
    if (rc != SQLITE_DONE) return Fail();
  }
  for (uint64_t c : children) {
    DWORD e = DeleteTreeLocked(c);
    if (e != ERROR_SUCCESS) return e;
  }
  Stmt dv(*statements_, "DELETE FROM reg_values WHERE key = ?1");
  dv.bind(1, static_cast<int64_t>(key));
  Stmt dk(*statements_, "DELETE FROM reg_keys WHERE id = ?1");
  dk.bind(1, static_cast<int64_t>(key));
  if (dv.step() != SQLITE_DONE || dk.step() != SQLITE_DONE) return Fail();
  return ERROR_SUCCESS;
}

// Removes the key itself along with everything below it. A key that no longer exists matches no
// rows, and the call succeeds.
DWORD Store::DeleteTree(uint64_t key) {
  std::lock_guard<std::mutex> g(lock_);
  Durable();
  if (!Begin()) return Fail();
  DWORD e = DeleteTreeLocked(key);
  if (e != ERROR_SUCCESS) {
    Rollback();
    return e;
  }
  return Commit();
}

// Appends to names without clearing it; after an error it may hold part of the list.
DWORD Store::ListKeys(uint64_t key, std::vector<std::string> *names) {
  std::lock_guard<std::mutex> g(lock_);
  Stmt q(*statements_, "SELECT name FROM reg_keys WHERE parent = ?1 ORDER BY id");
  q.bind(1, static_cast<int64_t>(key));
  int rc;
  while ((rc = q.step()) == SQLITE_ROW) names->push_back(q.text(0));
  return rc == SQLITE_DONE ? ERROR_SUCCESS : Fail();
}

DWORD Store::ListValues(uint64_t key, std::vector<ValueRecord> *values) {
  std::lock_guard<std::mutex> g(lock_);
  Stmt q(*statements_, "SELECT name, type, data FROM reg_values WHERE key = ?1 ORDER BY id");
  q.bind(1, static_cast<int64_t>(key));
  int rc;
  while ((rc = q.step()) == SQLITE_ROW)
    values->push_back(ValueRecord{q.text(0), static_cast<uint32_t>(q.i64(1)), q.text(2)});
  return rc == SQLITE_DONE ? ERROR_SUCCESS : Fail();
}

// With source "App", account "bob" and computer "pc" the fixed part is 56 + 3 + 3 + 2 = 64 bytes,
// to which the encoded strings and the data are added.
uint64_t Store::EventSize(const wire::EventRecord &e) {
  return kEventHeader + e.source.size() + e.account.size() + e.computer.size() + encode_strings(e.strings).size() +
         e.data.size();
}

uint64_t Store::LogSize() {
  std::lock_guard<std::mutex> g(lock_);
  return log_bytes_;
}

// Works in three steps: pick the events that must go, delete them and insert the new one in a
// single transaction, then update the totals in memory. A refusal for lack of room comes before
// the transaction, so it leaves the log untouched.
DWORD Store::AddEvent(wire::EventRecord *ev, const LogLimits &limits) {
  std::string strings = encode_strings(ev->strings);
  uint64_t size = EventSize(*ev);
  // Events are not registry changes: no flush of their own; the next
  // durable change or checkpoint takes them to the disk.
  Volatile events;
  std::lock_guard<std::mutex> g(lock_);
  Durable();
  // Reporter 0 has no budget of its own, and a per_account of 0 turns budgets off for everyone.
  const bool budgeted = ev->uid != 0 && limits.per_account != 0;
  // An event that could not fit even into an empty log or budget is refused before older ones are
  // considered.
  if (size > limits.max_size || (budgeted && size > limits.per_account)) return ERROR_LOG_FILE_FULL;
  // The oldest events go, as far as the retention lets them: first the
  // reporter's own beyond its budget, then, when the log is full, the oldest
  // of all; LocalSystem's only to make room for LocalSystem's.
  const int64_t newest_allowed =
      limits.retention == 0 ? INT64_MAX : ev->time - static_cast<int64_t>(limits.retention);
  // Ids are only marked here. Both passes must succeed before any row is deleted.
  std::set<int64_t> gone;
  std::map<uint32_t, uint64_t> freed_of;  // bytes going, by reporter
  uint64_t freed = 0;
  // Picks the oldest rows of the query until used + size fits the room.
  auto make_room = [&](const char *sql, uint64_t used, uint64_t room) -> DWORD {
    // With used 900, size 200 and room 1000 the sum is 1100, so rows must go: the oldest two, of
    // 60 and 70 bytes, bring used to 770, and 970 fits.
    if (used + size <= room) return ERROR_SUCCESS;
    // This retention value means that events are never overwritten; it matters only once room is
    // short.
    if (limits.retention == 0xFFFFFFFFu) return ERROR_LOG_FILE_FULL;
    Stmt old(*statements_, sql);
    old.bind(1, static_cast<int64_t>(ev->uid));
    while (used + size > room) {
      int rc = old.step();
      if (rc != SQLITE_ROW) return rc == SQLITE_DONE ? ERROR_LOG_FILE_FULL : Fail();
      // Its bytes are already missing from the used value passed in for this pass, so counting
      // them again would free too little.
      if (gone.count(old.i64(0))) continue;  // already going for the budget
      // With time 1000 and retention 300, only events up to time 700 may go. The first younger row
      // ends the search, even if later ids carry older times.
      if (old.i64(1) > newest_allowed) return ERROR_LOG_FILE_FULL;
      uint64_t bytes = static_cast<uint64_t>(old.i64(3));
      gone.insert(old.i64(0));
      freed_of[static_cast<uint32_t>(old.i64(2))] += bytes;
      freed += bytes;
      used -= bytes;
    }
    return ERROR_SUCCESS;
  };
  if (budgeted) {
    auto it = bytes_of_.find(ev->uid);
    DWORD e = make_room("SELECT id, time, uid, " EVENT_SIZE_SQL " FROM events WHERE uid = ?1 ORDER BY id",
                        it == bytes_of_.end() ? 0 : it->second, limits.per_account);
    if (e != ERROR_SUCCESS) return e;
  }
  // For reporter 0 the condition holds for every row; for others it leaves out the rows of uid 0.
  // The bytes freed by the budget pass are taken off first, as they make room in the whole log
  // too.
  DWORD made = make_room("SELECT id, time, uid, " EVENT_SIZE_SQL " FROM events WHERE ?1 = 0 OR uid != 0 ORDER BY id",
                         log_bytes_ - freed, limits.max_size);
  if (made != ERROR_SUCCESS) return made;
  if (!Begin()) return Fail();
  // The deletes share the transaction with the insert, so a failure loses neither the old events
  // nor the totals' agreement with the table.
  for (int64_t id : gone) {
    Stmt del(*statements_, "DELETE FROM events WHERE id = ?1");
    del.bind(1, id);
    if (del.step() != SQLITE_DONE) {
      DWORD e = Fail();
      Rollback();
      return e;
    }
  }
  // The id is left to AUTOINCREMENT, which doesn't reuse the ids of deleted rows. Ids thus keep
  // rising, as readers that continue after a known id need.
  Stmt q(*statements_,
         "INSERT INTO events(time, source, type, category, event_id, uid, account, computer, strings, data)"
         " VALUES(?1, ?2, ?3, ?4, ?5, ?6, ?7, ?8, ?9, ?10)");
  q.bind(1, ev->time).bind(2, ev->source).bind(3, static_cast<int64_t>(ev->type));
  q.bind(4, static_cast<int64_t>(ev->category)).bind(5, static_cast<int64_t>(ev->event_id));
  q.bind(6, static_cast<int64_t>(ev->uid)).bind(7, ev->account).bind(8, ev->computer);
  q.blob(9, strings).blob(10, ev->data);
  if (q.step() != SQLITE_DONE) {
    DWORD e = Fail();
    Rollback();
    return e;
  }
  int64_t id = sqlite3_last_insert_rowid(db_);
  DWORD e = Commit();
  if (e != ERROR_SUCCESS) return e;
  ev->id = static_cast<uint64_t>(id);
  // Changed only now that the commit has succeeded; every error path above leaves the totals as
  // they were.
  log_bytes_ = log_bytes_ - freed + size;
  for (const auto &[uid, bytes] : freed_of) {
    auto it = bytes_of_.find(uid);
    if (it == bytes_of_.end()) continue;
    // The totals are unsigned, so the subtraction is capped at what is there rather than wrapping
    // round. Entries that reach 0 are dropped, which keeps the map to reporters with events in the
    // log.
    it->second -= std::min(it->second, bytes);
    if (it->second == 0) bytes_of_.erase(it);
  }
  // Creates the entry again if the loop above has just removed the reporter's own.
  bytes_of_[ev->uid] += size;
  last_event_ = ev->id;
  event_added_.notify_all();
  return ERROR_SUCCESS;
}

// Returns events in rising id order, so passing the last id as after continues the reading. A zero
// type_mask or a negative reporter turns that filter off. Mask bit 4 also selects type 0: a mask
// of 5 matches types 0, 1 and 4 but not 2.
std::vector<wire::EventRecord> Store::ReadEvents(uint64_t after, uint32_t max, const std::string &source,
                                                 uint32_t type_mask, uint64_t max_bytes, int64_t reporter) {
  // Rows are copied under the lock as they are stored; their strings are
  // decoded once it is released.
  std::vector<wire::EventRecord> out;
  std::vector<std::string> blobs;
  {
    std::lock_guard<std::mutex> g(lock_);
    Stmt q(*statements_,
           "SELECT id, time, source, type, category, event_id, uid, account, computer, strings, data, " EVENT_SIZE_SQL
           " FROM events WHERE id > ?1 AND (?2 = '' OR source = ?2 COLLATE NOCASE)"
           " AND (?3 = 0 OR (type & ?3) != 0 OR (type = 0 AND (?3 & 4) != 0))"
           " AND (?5 < 0 OR uid = ?5)"
           " ORDER BY id LIMIT ?4");
    q.bind(1, static_cast<int64_t>(after)).bind(2, source).bind(3, static_cast<int64_t>(type_mask));
    q.bind(4, static_cast<int64_t>(max)).bind(5, reporter);
    uint64_t bytes = 0;
    while (q.step() == SQLITE_ROW) {
      uint64_t size = static_cast<uint64_t>(q.i64(11));
      // The first event is taken even when it alone exceeds max_bytes; otherwise a reader could
      // never get past a large one.
      if (!out.empty() && bytes + size > max_bytes) break;
      bytes += size;
      wire::EventRecord e;
      e.id = static_cast<uint64_t>(q.i64(0));
      e.time = q.i64(1);
      e.source = q.text(2);
      e.type = static_cast<uint32_t>(q.i64(3));
      e.category = static_cast<uint32_t>(q.i64(4));
      e.event_id = static_cast<uint32_t>(q.i64(5));
      e.uid = static_cast<uint32_t>(q.i64(6));
      e.account = q.text(7);
      e.computer = q.text(8);
      // Kept at the same index as its event in out, which the decoding loop after the lock relies
      // on.
      blobs.push_back(q.text(9));
      e.data = q.text(10);
      out.push_back(std::move(e));
    }
  }
  for (size_t i = 0; i < out.size(); ++i) out[i].strings = decode_strings(blobs[i]);
  return out;
}

uint64_t Store::LastEventId() {
  std::lock_guard<std::mutex> g(lock_);
  return last_event_;
}

// The condition is tested before sleeping, so an event newer than after returns at once, and again
// on each wake-up. The mutex is released during the wait, which lets AddEvent in. A timeout
// returns in the same way as an event, so the caller has to look at the log or LastEventId itself.
void Store::WaitForEvent(uint64_t after, int timeout_ms) {
  std::unique_lock<std::mutex> g(lock_);
  event_added_.wait_for(g, std::chrono::milliseconds(timeout_ms), [&] { return last_event_ > after; });
}

}  // namespace ntl::sysproc
