#pragma once
// The containers of the client protocol: a request, and a reply or event. The
// same bytes cross the socket (each frame is a u32 little-endian length and
// that many container bytes), travel between the windows and the server, and
// carry command parameters to the encoders and decoded fields out of the
// decoders. Qt-free: the script extension links them too.
//
// Named parameters live in four parallel items: 'pnam' (_STR names), 'pvty'
// (_UI8 flags), 'pvst' (_STR values of the parameters with a text) and 'pvin'
// (UI32 values of the parameters with an integer), each value array in
// parameter order, skipping parameters without such a value.
#include "win32support/datacontainer.h"
#include "win32support/list.h"
#include "win32support/supportdefs.h"
#include "win32support/systemtime.h"

#include <string>
#include <vector>

class TransportWriteRequest_t;

// Who sent a request; where its completion goes.
enum : uint32 {
  cBCID_local = 0,          // the program's own windows
  cBCID_l2cap = 2,          // the built-in L2CAP layer's own commands and data
  cBCID_download = 3,       // the download state machine's own commands
  cBCID_min_dynamic = 1000, // first id of the socket clients
};

class BTProtocolContainer_t : public DataContainer_t {
 public:
  // Items of the client protocol.
  enum : uint32 {
    cItem_command = 'cmd_',
    cItem_token = 'tokn',
    cItem_command_replied = 'cmdR',
    cItem_status = 'stat',
    cItem_transport = 'tran',
    cItem_enable = 'enab',
    cItem_text = 'text',
    cItem_data = 'data',
    cItem_connection_handle = 'conh',
    cItem_bd_addr = 'bdad',
    cItem_protocol = 'prot',
    cItem_features = 'feat',
    cItem_timeout = 'tout',
    cItem_broadcast_flag = 'bcst',
    cItem_packet_boundary_flag = 'bpfl',
    cItem_param_names = 'pnam',
    cItem_param_flags = 'pvty',
    cItem_param_strings = 'pvst',
    cItem_param_ints = 'pvin',
  };
  // Flags of a named parameter ('pvty').
  enum : uint8 {
    cParam_has_string = 0x01,
    cParam_has_int = 0x02,
    cParam_signed = 0x04,
  };
  static constexpr int32 cMaxParams = 1024;

 private:
  // One parameter of a checked content: where its name and text lie inside
  // the data of 'pnam' and 'pvst', its flags and its elements of 'pvst' and
  // 'pvin'.
  struct IndexEntry_t {
    uint32 name;
    uint32 text;
    uint16 string_index;
    uint16 int_index;
    uint8 flags;
  };

 public:
  BTProtocolContainer_t();
  BTProtocolContainer_t(const BTProtocolContainer_t& other);
  BTProtocolContainer_t& operator=(const BTProtocolContainer_t& other);
  virtual ~BTProtocolContainer_t();

  // Replaces the whole content with a copy of bytes received from outside and
  // recounts the parameters. Bytes that are not a well-formed sequence of items
  // are refused: false, and the content stays as it was. Items of no elements
  // are kept; they count 0 and read as absent.
  bool Set(const void* data, int32 size);
  // Empties the container; no parameters remain.
  void Clear(bool free_memory = false);

  // The parameter items agree: at most 1024 parameters, as many names and
  // flags as parameters, each with a text or an integer value, and as many
  // texts and integers as the flags announce. Every lookup below treats the
  // parameters of a container that fails this as absent. The content is
  // checked when it is received (Set) and followed as parameters are added, so
  // this costs nothing until the parameter items are changed by other means.
  bool VerifyContent() const;

  int32 CountParams() const { return m_num_pnam; }
  // The name of parameter [index], or null when there is none.
  const char* ParamName(int32 index) const;

  // The first parameter of that name (exact comparison), or -1.
  int32 FindParameterIndex(const char* name) const;
  int32 FindParameterIndex(const char* name, int32 array_index) const;
  // Its text value; null when absent or without a text.
  const char* FindStringParameterValue(const char* name) const;
  const char* FindStringParameterValue(const char* name, int32 array_index) const;
  // Its integer value with the signed flag; a text-only value is parsed ("-5"
  // is the signed -5, "0x10" the unsigned 16). 0, eSTAT_missing_parameter when absent,
  // eSTAT_invalid_parameter when the text is no number.
  status_t FindIntParameterValue(const char* name, uint32& value, bool& is_signed) const;
  status_t FindIntParameterValue(const char* name, int32 array_index, uint32& value, bool& is_signed) const;
  // A text of hexadecimal byte pairs separated by single blanks ("01 A2 FF")
  // decoded into bytes (capacity at most). total receives the number of bytes
  // the text holds; the result is the number copied, or eSTAT_missing_parameter (absent or
  // no text), eSTAT_invalid_parameter (malformed text) or eSTAT_value_out_of_bounds (more bytes than the
  // capacity; nothing copied). bytes may be null with capacity 0.
  int32 FindByteArrayParameterValue(const char* name, uint8* bytes, int32 capacity, int32& total) const;
  int32 FindByteArrayParameterValue(const char* name, int32 array_index, uint8* bytes, int32 capacity,
                                    int32& total) const;
  // Its text value or null; has_int tells whether value and is_signed were set.
  const char* FindParameterValue(const char* name, uint32& value, bool& has_int, bool& is_signed) const;
  const char* FindParameterValue(const char* name, int32 array_index, uint32& value, bool& has_int,
                                 bool& is_signed) const;
  // Both at once, for callers that need the position too (one walk instead of
  // two): index is -1 and the result null when the parameter is absent.
  const char* FindParameter(const char* name, int32& index, uint32& value, bool& has_int, bool& is_signed) const;

  // Replace the value of an existing parameter that already has one of that
  // kind; false (nothing changed, nothing added) otherwise.
  bool SetStringParameterValue(const char* name, const char* text);
  bool SetIntParameterValue(const char* name, uint32 value, bool is_signed);

  // Append a parameter; an existing one of the same name stays first.
  void AddStringParameter(const char* name, const char* text);
  void AddStringParameter(const char* name, int32 array_index, const char* text);
  void AddIntParameter(const char* name, uint32 value, bool is_signed);
  void AddIntParameter(const char* name, int32 array_index, uint32 value, bool is_signed);
  void AddStringAndIntParameter(const char* name, const char* text, uint32 value, bool is_signed);
  void AddStringAndIntParameter(const char* name, int32 array_index, const char* text, uint32 value,
                                bool is_signed);
  // The bytes as the text form above (no bytes: the empty text).
  void AddByteArrayParameter(const char* name, const uint8* bytes, int32 count);
  void AddByteArrayParameter(const char* name, int32 array_index, const uint8* bytes, int32 count);

  // Parameters gathered for one AddParameters: a decoded event's fields,
  // which arrive one by one and go into a new container together. Kept and
  // cleared between events, it allocates nothing once warm.
  class ParameterBatch_t {
   public:
    void Clear();
    void AddString(const char* name, const char* text) { Add(name, cParam_has_string, text, 0); }
    void AddInt(const char* name, uint32 value, bool is_signed) {
      Add(name, is_signed ? (uint8)(cParam_has_int | cParam_signed) : (uint8)cParam_has_int, nullptr, value);
    }
    void AddStringAndInt(const char* name, const char* text, uint32 value, bool is_signed) {
      Add(name, (uint8)(cParam_has_string | cParam_has_int | (is_signed ? cParam_signed : 0)), text, value);
    }
    int32 Count() const { return (int32)m_entries.size(); }

   private:
    friend class BTProtocolContainer_t;
    void Add(const char* name, uint8 flags, const char* text, uint32 value);
    // The elements of the four items as the adders store them, and each
    // parameter's place in them.
    std::vector<uint8> m_names;
    std::vector<uint8> m_flags;
    std::vector<uint8> m_strings;
    std::vector<uint8> m_ints;
    std::vector<IndexEntry_t> m_entries;
    int32 m_string_count = 0;
    // Which of 'pvst' and 'pvin' the adders would create first.
    bool m_strings_before_ints = true;
  };
  // Appends the batch's parameters: the same bytes and the same lookups as
  // adding them one by one in the batch's order, built at once when the
  // container is still empty.
  void AddParameters(const ParameterBatch_t& batch);

 protected:
  // Element [0] of an item, or the fallback when the item is absent; never an
  // assertion (the items may come from outside).
  uint32 FirstUINT32(uint32 name, uint32 fallback = 0) const;
  int32 FirstINT32(uint32 name, int32 fallback = 0) const;
  const char* FirstSTRING(uint32 name) const;

  // Held around a change of an item that is no parameter item (the requests'
  // and events' own setters): keeps the parameter index in step with it.
  class OtherItemChange_t {
   public:
    explicit OtherItemChange_t(BTProtocolContainer_t& container)
        : m_container(container), m_current(container.IndexCurrent()) {}
    ~OtherItemChange_t() {
      if (m_current) m_container.RelocateIndex();
    }
    OtherItemChange_t(const OtherItemChange_t&) = delete;
    OtherItemChange_t& operator=(const OtherItemChange_t&) = delete;

   private:
    BTProtocolContainer_t& m_container;
    bool m_current;
  };

 private:
  struct ParameterRef_t;
  static constexpr uint64 cIndexStale = ~(uint64)0;

  bool LocateParameter(const char* name, ParameterRef_t& ref) const;
  void AddParameter(const char* name, uint8 flags, const char* text, uint32 value);
  // The index holds for the bytes as they are now: the content was checked
  // and has not been changed behind the index's back since.
  bool IndexCurrent() const { return m_index_change_count == ChangeCount(); }
  // Checks the content and indexes its parameters; a content that fails the
  // check leaves the index stale, and lookups then check on every call.
  void RebuildIndex();
  // After a change that left the parameter items as they were but may have
  // moved them.
  void RelocateIndex();
  void CopyIndex(const BTProtocolContainer_t& other);
  void ResetIndex();

  int32 m_num_pnam;
  std::vector<IndexEntry_t> m_index;
  int32 m_index_names;  // data offsets of 'pnam', 'pvst' and 'pvin', -1 when absent
  int32 m_index_strings;
  int32 m_index_ints;
  int32 m_index_string_count;
  int32 m_index_int_count;
  uint64 m_index_change_count;
};

// One request.
class BTCommandContainer_t : public BTProtocolContainer_t, public LinkedListNode_t<BTCommandContainer_t> {
 public:
  explicit BTCommandContainer_t(uint32 client_id = cBCID_local);
  // A request holding the items and parameters of another container.
  explicit BTCommandContainer_t(const BTProtocolContainer_t& parameters, uint32 client_id = cBCID_local);
  // Parameters and client id; the copy is on no list.
  BTCommandContainer_t(const BTCommandContainer_t& other);
  // Parameters and client id; the list links stay this request's own.
  BTCommandContainer_t& operator=(const BTCommandContainer_t& other);
  ~BTCommandContainer_t() override;

  uint32 ClientID() const { return m_client_id; }

  // Getters read element 0 and give 0, false or null when the item is absent;
  // setters replace element 0 or create the item. The Has... of 'cmd_' and
  // 'tokn' give the number of elements (a well-formed request has exactly one).
  int32 HasCommand() const { return CountUINT32(cItem_command); }
  uint32 Command() const { return FirstUINT32(cItem_command); }
  void SetCommand(uint32 code) {
    OtherItemChange_t change(*this);
    SetUINT32(cItem_command, code, 0);
  }
  int32 HasToken() const { return CountUINT32(cItem_token); }
  uint32 Token() const { return FirstUINT32(cItem_token); }
  void SetToken(uint32 token) {
    OtherItemChange_t change(*this);
    SetUINT32(cItem_token, token, 0);
  }

  bool HasTransport() const { return CountSTRING(cItem_transport) > 0; }
  const char* Transport() const { return FirstSTRING(cItem_transport); }
  void SetTransport(const char* name) {
    OtherItemChange_t change(*this);
    SetSTRING(cItem_transport, name, 0);
  }
  bool HasEnableFlag() const { return CountBOOL(cItem_enable) > 0; }
  bool EnableFlag() const;
  void SetEnableFlag(bool enable) {
    OtherItemChange_t change(*this);
    SetBOOL(cItem_enable, enable, 0);
  }
  bool HasText() const { return CountSTRING(cItem_text) > 0; }
  const char* Text() const { return FirstSTRING(cItem_text); }
  void SetText(const char* text) {
    OtherItemChange_t change(*this);
    SetSTRING(cItem_text, text, 0);
  }
  bool HasData() const { return CountBYTEARRAY(cItem_data) > 0; }
  // The bytes of 'data' (null for none or an empty array) and their count.
  const uint8* DataBytes(int32& size) const;
  void SetData(const uint8* bytes, int32 size) {
    OtherItemChange_t change(*this);
    SetBYTEARRAY(cItem_data, bytes, size, 0);
  }
  bool HasConnectionHandle() const { return CountUINT16(cItem_connection_handle) > 0; }
  uint16 ConnectionHandle() const;
  void SetConnectionHandle(uint16 handle) {
    OtherItemChange_t change(*this);
    SetUINT16(cItem_connection_handle, handle, 0);
  }
  // 'bdad' as text: 12 hexadecimal digits, most significant byte first.
  bool HasBD_ADDR() const { return CountSTRING(cItem_bd_addr) > 0; }
  const char* BD_ADDR() const { return FirstSTRING(cItem_bd_addr); }
  void SetBD_ADDR(const char* text) {
    OtherItemChange_t change(*this);
    SetSTRING(cItem_bd_addr, text, 0);
  }
  // 'prot' as the text form of TranProtocol_t.
  bool HasProtocol() const { return CountSTRING(cItem_protocol) > 0; }
  const char* Protocol() const { return FirstSTRING(cItem_protocol); }
  void SetProtocol(const char* text) {
    OtherItemChange_t change(*this);
    SetSTRING(cItem_protocol, text, 0);
  }
  bool HasFeatures() const { return CountSTRING(cItem_features) > 0; }
  const char* Features() const { return FirstSTRING(cItem_features); }
  void SetFeatures(const char* text) {
    OtherItemChange_t change(*this);
    SetSTRING(cItem_features, text, 0);
  }
  // Milliseconds; for a wait 0 is "do not wait" and -1 "for ever".
  bool HasTimeout() const { return CountINT32(cItem_timeout) > 0; }
  int32 Timeout() const { return FirstINT32(cItem_timeout); }
  void SetTimeout(int32 milliseconds) {
    OtherItemChange_t change(*this);
    SetINT32(cItem_timeout, milliseconds, 0);
  }
  bool HasBroadcastFlag() const { return CountUINT8(cItem_broadcast_flag) > 0; }
  uint8 BroadcastFlag() const;
  void SetBroadcastFlag(uint8 flag) {
    OtherItemChange_t change(*this);
    SetUINT8(cItem_broadcast_flag, flag, 0);
  }
  bool HasPacketBoundaryFlag() const { return CountUINT8(cItem_packet_boundary_flag) > 0; }
  uint8 PacketBoundaryFlag() const;
  void SetPacketBoundaryFlag(uint8 flag) {
    OtherItemChange_t change(*this);
    SetUINT8(cItem_packet_boundary_flag, flag, 0);
  }

  // The transport writes this request caused. A success completes the request
  // only after the last of them has finished; a failure completes it at once.
  // The destructor dissociates the writes still attached (last first), so a
  // write that finishes later finds no request. Copies start with none.
  // Associating sets the write's command; a write that already has one is an
  // assertion. Dissociating clears it; one not in the list is an assertion.
  void AssociateWriteRequest(TransportWriteRequest_t* request);
  void DissociateWriteRequest(TransportWriteRequest_t* request);
  int32 CountWriteRequests() const { return m_write_requests.CountItems(); }
  bool HasWriteRequest(const TransportWriteRequest_t* request) const {
    return m_write_requests.IndexOfItem(request) >= 0;
  }
  // A request completes once: the first call returns true, every later one
  // false.
  bool MarkCompleted();
  bool Completed() const { return m_completed; }

 private:
  uint32 m_client_id;
  List_t<TransportWriteRequest_t> m_write_requests;
  bool m_completed;
};

// One reply or event.
class BTEventContainer_t : public BTProtocolContainer_t, public LinkedListNode_t<BTEventContainer_t> {
 public:
  BTEventContainer_t();
  // The content; the copy is on no list.
  BTEventContainer_t(const BTEventContainer_t& other);
  // The content; the list links stay this event's own.
  BTEventContainer_t& operator=(const BTEventContainer_t& other);
  ~BTEventContainer_t() override;

  // 'cmdR': the code of the request answered.
  int32 HasCommand() const { return CountUINT32(cItem_command_replied); }
  uint32 Command() const { return FirstUINT32(cItem_command_replied); }
  void SetCommand(uint32 code) {
    OtherItemChange_t change(*this);
    SetUINT32(cItem_command_replied, code, 0);
  }
  int32 HasToken() const { return CountUINT32(cItem_token); }
  uint32 Token() const { return FirstUINT32(cItem_token); }
  void SetToken(uint32 token) {
    OtherItemChange_t change(*this);
    SetUINT32(cItem_token, token, 0);
  }
  bool HasStatus() const { return CountINT32(cItem_status) > 0; }
  // The status; 0 when there is none.
  status_t Status() const { return FirstINT32(cItem_status); }
  void SetStatus(status_t status) {
    OtherItemChange_t change(*this);
    SetINT32(cItem_status, status, 0);
  }
};

// A device address as text: exactly 12 hexadecimal digits, the first pair the
// most significant byte; in memory 6 bytes, least significant first. False for
// a bad digit, a shorter text or extra characters (bytes then unchanged).
bool BD_ADDRStringToBytes(const char* text, uint8* bytes);
// The 12 upper-case digits and a NUL into a buffer of at least 13 bytes.
void BD_ADDRBytesToString(const uint8* bytes, char* text);

// The "timestamp" text of events: month/day/year hour:minute:second.millisecond
// (3/7/2016 9:05:02.017).
std::string EventTimeStampText(const TimeStamp_t& time);
