#pragma once
// The extra packet decoder "DBFW": adds one note per trace point to every
// logged vendor event of debug firmware that carries trace records, once a
// trace database has been loaded.
//
// Decode runs on the server thread inside the packet pipeline, which holds the
// local client's mutex; loads run on the user-interface thread. A load builds
// the new database aside and only swaps it in, under that mutex, when it has
// been read completely, so decoding never sees a table being filled or freed.
#include <string>

#include "btclientserver/btlocalclient.h"
#include "diagnostics/dbfwtracedb.h"
#include "win32support/mutex.h"

class BTDBFWPacketDecoder_t : public BTExtraPacketDecoder_t {
 public:
  // pipeline_lock is the mutex the packet pipeline holds around Decode; the
  // decoder takes it only to switch databases.
  explicit BTDBFWPacketDecoder_t(Mutex_t* pipeline_lock);
  ~BTDBFWPacketDecoder_t() override;

  // Disables the decoder and forgets its database; true.
  bool Reset(int32 unused) override;
  void Decode(BTTransportPacket_t* packet) override;
  // Asks the user for the trace database (through the file chooser, starting
  // at the file last loaded) and loads it; true when a database is loaded.
  bool Configure(int32 unused) override;

  // Loads the database at path without asking. On success the path is
  // remembered ("TRACEDBFILE") and decoding starts; a file that cannot be read
  // or yields no source file shows the "Parsing Problem" box and leaves the
  // decoder disabled.
  bool LoadTraceDatabase(const char* path);
  bool Enabled();

  // The open-file dialog of the program; without one Configure loads nothing.
  typedef bool (*ChooseFile_t)(const char* title, const char* initial_path, std::string& chosen);
  static void SetFileChooser(ChooseFile_t chooser);

  // Where the last loaded database is remembered (machine-wide).
  static const char* const c_registry_key;
  static const char* const c_registry_value;

 private:
  static void AddNote(const char* text, void* packet);

  Mutex_t* m_lock;
  // Both under m_lock.
  bool m_enabled;
  DBFWTraceDB_t* m_db;
};
