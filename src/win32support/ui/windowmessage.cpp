// Window messages carried as Qt events.
#include "win32support/ui/windowmessage.h"

#include <QCoreApplication>
#include <QObject>

// Carries Win32-style messages through Qt's event system under a single event type registered at
// run time. Readers compare that type before they downcast an event.
WindowMessage_t::WindowMessage_t(uint32 message, uintptr_t wparam, intptr_t lparam)
    : QEvent(EventType()), m_message(message), m_wparam(wparam), m_lparam(lparam) {}

QEvent::Type WindowMessage_t::EventType() {
  // Registered on the first call and then kept, since every registration yields a new number.
  static const QEvent::Type type = (QEvent::Type)QEvent::registerEventType();
  return type;
}

WindowMessage_t* AsWindowMessage(QEvent* event) {
  if (event == nullptr || event->type() != WindowMessage_t::EventType()) return nullptr;
  return static_cast<WindowMessage_t*>(event);
}

uint32 WindowMessageCode(const QEvent* event) {
  if (event == nullptr || event->type() != WindowMessage_t::EventType()) return 0;
  return static_cast<const WindowMessage_t*>(event)->Message();
}

bool PostWindowMessage(QObject* receiver, uint32 message, uintptr_t wparam, intptr_t lparam) {
  if (receiver == nullptr) return false;
  // Qt owns the posted event and deletes it after delivery, so it must come from the heap.
  QCoreApplication::postEvent(receiver, new WindowMessage_t(message, wparam, lparam));
  return true;
}

intptr_t SendWindowMessage(QObject* receiver, uint32 message, uintptr_t wparam, intptr_t lparam) {
  if (receiver == nullptr) return 0;
  // Lives only for this call, so a receiver must not keep its address.
  WindowMessage_t event(message, wparam, lparam);
  QCoreApplication::sendEvent(receiver, &event);
  return event.Result();
}
