// A read transaction over a few reads on one connection: they see one state
// of the database, and the handle takes its read lock (and looks at the
// file's size and the log's index) once instead of once per statement.
// Ended when it goes; it writes nothing.
#pragma once

#include "db/sqlite.hpp"

namespace db {

class ReadTransaction {
 public:
  explicit ReadTransaction(Connection& conn) : conn_(conn), open_(conn.execute_cached("BEGIN").ok()) {}
  ~ReadTransaction() {
    if (open_) (void)conn_.execute_cached("COMMIT");
  }
  ReadTransaction(const ReadTransaction&) = delete;
  ReadTransaction& operator=(const ReadTransaction&) = delete;
  // False when the connection was already in a transaction (a caller's
  // unit of work), whose writes may yet be rolled back.
  bool open() const { return open_; }

 private:
  Connection& conn_;
  bool open_;
};

}  // namespace db
