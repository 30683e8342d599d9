// The common base of the tool windows.
#include "btapp/btoolwindow.h"

#include "btapp/btapp.h"

// Stores null transport and feature texts as empty strings, and tells the application when the
// window goes, so its lists stay current.
BTToolWindow_t::BTToolWindow_t(ToolWindowKind_t kind, const CreateInfo_t& info, const char* transport,
                               const char* features)
    : MDIChildWindow_t(info), m_kind(kind), m_transport(transport ? transport : ""), m_features(features ? features : "") {}

BTToolWindow_t::~BTToolWindow_t() { g_app.ToolWindowDestroyed(this); }
