#pragma once
// Seams for crash tests: a hook called at each stage of a commit, so that a test can end the
// process there and look at what the next open finds, and the file system all file I/O goes
// through, so that a test can end the process at any system call or play a power loss. Null (no
// hook) and the real file system in normal use.

#include <cstddef>

namespace ostrel::fileio {
class FileSystem;
}

namespace ostrel::testhooks {

enum class CommitStage {
  EntryHalfWritten,    // half of the journal entry is written: the commit point is not reached
  JournalSynced,       // the commit point: the entry is durable, the database untouched
  FirstExtentWritten,  // one changed extent is in the database, the others not yet
  Applied,             // all changes are in the database, the entry not yet marked applied
  Checkpointed,        // the database is synced and the log started over
};

extern void (*fileCommitStage)(CommitStage stage);

// When set, the 16 bytes stand in for the kernel's boot id, so that a test can play a restart of
// the machine (after which the journal's applied entries are replayed).
extern const unsigned char* fileBootId;

// How many bytes of changes a section holds in memory before it moves them into the journal, and
// the buffer of a streamed copy (compaction, a journal's bytes into the database). Tests make
// them small to reach those paths with small databases.
extern size_t fileHeldBytesLimit;
extern size_t fileStreamBuffer;

// The system calls of every File in the process (file_io.h); never null. A test that replaces
// it puts the real one (realFileSystem) back before it opens files it does not mean to watch.
extern fileio::FileSystem* fileSystem;
extern fileio::FileSystem& realFileSystem;

// When set, each spelling of a database's path gets an index of its own, as the fronts of two
// processes have: a test plays another process with a second front under another spelling.
// Otherwise every front of one file shares one index.
extern bool indexPerPathSpelling;

// Set by benchmarks only, to show what the syncs of a commit cost; never in a program that
// keeps data.
extern bool fileSyncDisabled;

}  // namespace ostrel::testhooks
