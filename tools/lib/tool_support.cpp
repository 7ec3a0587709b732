// Code shared by the developer tools, the benchmarks and the tests (table generation, packing,
// a UCI program driven over pipes) lives beside this file; this one only keeps the library
// non-empty.
namespace toolSupport {
int libraryPresent() { return 1; }
}  // namespace toolSupport
