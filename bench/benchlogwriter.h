#pragma once
// A packet writer that prints the program's log records into a file, for the
// benchmarks that build big logs of their own.
#include <cstdarg>
#include <cstdio>

#include "btclientserver/btpacketwriter.h"

class BenchFileWriter_t : public BTPacketWriter_t {
 public:
  explicit BenchFileWriter_t(FILE* file) : m_file(file) {}
  void Print(const char* format, ...) override {
    va_list args;
    va_start(args, format);
    vfprintf(m_file, format, args);
    va_end(args);
  }

 private:
  FILE* m_file;
};
