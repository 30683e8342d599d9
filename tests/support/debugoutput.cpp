/*
 * Hands debugger output to every live capture through one shared list. The first capture to exist
 * installs Receive as the process-wide sink, and the last one to go removes it. Receive appends
 * the text to each capture's pieces, from which text, pieces and count read.
 */
#include "debugoutput.h"

#include <algorithm>

#include "platform/diagnostics.h"
#include "testenv.h"

namespace testenv {

namespace {

// Held while text is handed out, so that no capture goes away under a sink
// call of another thread.
std::mutex g_live_lock;
std::vector<DebugOutputCapture*> g_live;

}  // namespace

DebugOutputCapture::DebugOutputCapture() {
  std::lock_guard<std::mutex> hold(g_live_lock);
  g_live.push_back(this);
  PlatformSetDebugOutputSink(Receive);
}

DebugOutputCapture::~DebugOutputCapture() {
  std::lock_guard<std::mutex> hold(g_live_lock);
  // The constructor always adds the capture, so find cannot miss here. The sink goes only when no
  // outer capture is left to need it.
  g_live.erase(std::find(g_live.begin(), g_live.end(), this));
  if (g_live.empty()) PlatformSetDebugOutputSink(nullptr);
}

void DebugOutputCapture::Receive(const char* text) {
  std::lock_guard<std::mutex> hold(g_live_lock);
  for (DebugOutputCapture* capture : g_live) {
    // Lock order is the list first, then the capture; readers take only the capture's lock.
    std::lock_guard<std::mutex> hold_pieces(capture->m_lock);
    capture->m_pieces.push_back(text);
  }
}

std::string DebugOutputCapture::text() const {
  std::lock_guard<std::mutex> hold(m_lock);
  std::string all;
  for (const std::string& piece : m_pieces) all += piece;
  return all;
}

std::vector<std::string> DebugOutputCapture::pieces() const {
  std::lock_guard<std::mutex> hold(m_lock);
  return m_pieces;
}

size_t DebugOutputCapture::count(const std::string& part) const { return CountOf(text(), part); }

void DebugOutputCapture::clear() {
  std::lock_guard<std::mutex> hold(m_lock);
  m_pieces.clear();
}

}  // namespace testenv
