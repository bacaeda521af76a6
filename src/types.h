#pragma once
// The two enumerations that type every field record. Their numbers are stored in database
// images, manifests and JSON documents: they are frozen.

namespace ostrel {

// The kind of entity a record belongs to; 0 marks a fresh or blanked record.
enum DataType : int {
  EmptyData = 0,
  UserData = 1,
  DomainData = 2,
  GroupData = 3,
  PolicyData = 4,
  ClientData = 5,
  ServiceData = 6,
};

// How a record's value bytes are read.
enum StorageType : int {
  EmptyStorage = 0,
  TextStorage = 1,    // text followed by one NUL byte
  BinaryStorage = 2,  // raw bytes
  IntStorage = 3,     // one 32-bit signed integer in host byte order
  BoolStorage = 4,    // one byte, 0 or 1
};

}  // namespace ostrel
