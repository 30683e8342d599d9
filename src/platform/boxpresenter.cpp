// TEMPORARY STUB - replaced by the real implementation.
#include "platform/boxpresenter.h"
#include <cstdio>
uint32_t NoUserDefaultAnswer(uint32_t b) { return b & 16 ? 16 : b & 64 ? 64 : b & 2 ? 2 : 1; }
uint32_t SanitizeBoxAnswer(uint32_t b, uint32_t a) { return (a & b) && !(a & (a - 1)) ? a : NoUserDefaultAnswer(b); }
uint32_t NoUserBoxPresenter_t::Present(const MessageBoxRequest_t& r) { fprintf(stderr, "[%s] %s\n", r.caption.c_str(), r.text.c_str()); return NoUserDefaultAnswer(r.buttons); }
void ScriptedBoxPresenter_t::QueueAnswer(uint32_t a) { std::lock_guard<std::mutex> g(m_lock); m_answers.push_back(a); }
uint32_t ScriptedBoxPresenter_t::Present(const MessageBoxRequest_t& r) { std::lock_guard<std::mutex> g(m_lock); m_shown.push_back(r); if (m_answers.empty()) return NoUserDefaultAnswer(r.buttons); uint32_t a = m_answers.front(); m_answers.pop_front(); return a; }
std::vector<MessageBoxRequest_t> ScriptedBoxPresenter_t::Shown() { std::lock_guard<std::mutex> g(m_lock); return m_shown; }
void ScriptedBoxPresenter_t::Clear() { std::lock_guard<std::mutex> g(m_lock); m_shown.clear(); m_answers.clear(); }
static NoUserBoxPresenter_t g_no_user;
static BoxPresenter_t* g_presenter = nullptr;
BoxPresenter_t* GetBoxPresenter() { return g_presenter ? g_presenter : &g_no_user; }
void SetBoxPresenter(BoxPresenter_t* p) { g_presenter = p; }
