/*
 * Holds a trace database and uses it to add notes to logged packets. Configure picks a path and
 * passes it to LoadTraceDatabase, which parses the file and publishes the result; Decode reads it
 * under the same mutex. The enabled flag is cleared when a load begins and set again only together
 * with a new database.
 */
#include "btclientserver/btdbfwpacketdecoder.h"

#include <cstdio>

#include "platform/registry.h"
#include "win32support/supportdefs.h"

const char* const BTDBFWPacketDecoder_t::c_registry_key = "Software\\Corvanta\\Harpwise\\DBFW";
const char* const BTDBFWPacketDecoder_t::c_registry_value = "TRACEDBFILE";

namespace {
BTDBFWPacketDecoder_t::ChooseFile_t s_file_chooser = nullptr;
// A remembered path of 450 characters is still offered to the chooser; one of 451 is dropped and
// the dialog starts without a path.
constexpr size_t cMaxRememberedPath = 450;
}  // namespace

void BTDBFWPacketDecoder_t::SetFileChooser(ChooseFile_t chooser) { s_file_chooser = chooser; }

BTDBFWPacketDecoder_t::BTDBFWPacketDecoder_t(Mutex_t* pipeline_lock)
    : BTExtraPacketDecoder_t("DBFW"), m_lock(pipeline_lock), m_enabled(false), m_db(nullptr) {}

BTDBFWPacketDecoder_t::~BTDBFWPacketDecoder_t() { delete m_db; }

bool BTDBFWPacketDecoder_t::Reset(int32) {
  DBFWTraceDB_t* old = nullptr;
  {
    MutexLock_t lock(*m_lock);
    m_enabled = false;
    old = m_db;
    m_db = nullptr;
  }
  // Freed after the lock is released, so the packet pipeline does not wait for it. No Decode can
  // still be using it, because the pointer was cleared under the mutex.
  delete old;
  return true;
}

bool BTDBFWPacketDecoder_t::Enabled() {
  MutexLock_t lock(*m_lock);
  return m_enabled;
}

// The database passes the packet back as an untyped pointer; the cast is valid because Decode
// supplies a BTTransportPacket_t.
void BTDBFWPacketDecoder_t::AddNote(const char* text, void* packet) {
  static_cast<BTTransportPacket_t*>(packet)->AddNote(text);
}

void BTDBFWPacketDecoder_t::Decode(BTTransportPacket_t* packet) {
  // The pipeline holds m_lock here.
  if (!m_enabled || m_db == nullptr) return;
  m_db->DecodeTracePacket(packet->Data(), packet->Size(), &BTDBFWPacketDecoder_t::AddNote, packet);
}

bool BTDBFWPacketDecoder_t::Configure(int32) {
  {
    MutexLock_t lock(*m_lock);
    m_enabled = false;
  }
  std::string initial;
  if (RegGetString(eREG_machine, c_registry_key, c_registry_value, initial) != 0 ||
      initial.size() > cMaxRememberedPath)
    initial.clear();
  std::string chosen;
  // Cancelling the dialog also leaves decoding off, since the flag was cleared above.
  if (s_file_chooser == nullptr || !s_file_chooser("Please choose a TraceDB file", initial.c_str(), chosen) ||
      chosen.empty())
    return false;
  return LoadTraceDatabase(chosen.c_str());
}

bool BTDBFWPacketDecoder_t::LoadTraceDatabase(const char* path) {
  {
    MutexLock_t lock(*m_lock);
    m_enabled = false;
  }
  DBFWTraceDB_t* db = new DBFWTraceDB_t;
  bool loaded = false;
  if (FILE* file = std::fopen(path, "r")) {
    loaded = db->Load(file);
    std::fclose(file);
  }
  if (!loaded) {
    // The previous database stays allocated but unused until a load succeeds.
    delete db;
    ShowMessageBox(g_message_box_owner, "Parsing Problem", "Failed to parse trace db file. Invalid format?",
                   eMBI_error, eMBB_ok);
    return false;
  }
  // The path is stored only after a successful parse, so a bad file never replaces the last good
  // one.
  RegCreateKey(eREG_machine, c_registry_key);
  RegSetString(eREG_machine, c_registry_key, c_registry_value, path);
  DBFWTraceDB_t* old = nullptr;
  {
    MutexLock_t lock(*m_lock);
    old = m_db;
    m_db = db;
    m_enabled = true;
  }
  delete old;
  return true;
}
