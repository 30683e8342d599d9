#include <cstdio>
int main() { std::puts("hwdev"); return 0; }
