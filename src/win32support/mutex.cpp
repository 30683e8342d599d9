// TEMPORARY STUB - replaced by the real implementation.
#include "win32support/mutex.h"
Mutex_t::Mutex_t() : m_avail_count(1), m_locked_by_thread(0) { sem_init(&m_blocking_wait_sem, 0, 0); }
Mutex_t::~Mutex_t() { sem_destroy(&m_blocking_wait_sem); }
void Mutex_t::Lock() { if (m_avail_count.fetch_sub(1) - 1 != 0) while (sem_wait(&m_blocking_wait_sem) != 0) {} }
void Mutex_t::Unlock() { if (m_avail_count.fetch_add(1) + 1 < 1) sem_post(&m_blocking_wait_sem); }
