// TEMPORARY STUB - replaced by the real implementation.
#include "win32support/bufferedfile.h"
BufferedFile_t::BufferedFile_t(int32 b, bool a, int32 w, uint32 t) : m_buffer_size(b), m_buffer(new uint8[b]), m_asynch_ok(a), m_asynch_write_start_waterline(w), m_asynch_timeout_ms(t) {}
BufferedFile_t::~BufferedFile_t() { delete[] m_buffer; }
status_t BufferedFile_t::Open(const char*, FileMode_t, const char*) { return eSTAT_unknown_error; }
status_t BufferedFile_t::Close() { return eSTAT_ok; }
int32 BufferedFile_t::Read(void*, int32) { return eSTAT_unknown_error; }
int32 BufferedFile_t::ReadLine(char*, int32) { return eSTAT_unknown_error; }
status_t BufferedFile_t::Write(const void*, int32) { return eSTAT_unknown_error; }
status_t BufferedFile_t::Printf(const char*, ...) { return eSTAT_unknown_error; }
status_t BufferedFile_t::VPrintf(const char*, va_list) { return eSTAT_unknown_error; }
status_t BufferedFile_t::Flush() { return eSTAT_ok; }
uint64 BufferedFile_t::FileSize() const { return m_file_position; }
const char* BufferedFile_t::Name() const { return m_name; }
bool BufferedFile_t::IsOpen() const { return m_file_handle >= 0; }
void BufferedFile_t::SetMaxFileSizeForTest(uint64 s) { m_max_file_size = s; }
std::string GetScrambleKeyText() { return ""; }
std::string GetScrambleKeyBytes() { return ""; }
