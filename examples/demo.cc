// Example host program: builds a small convolution network through the exported API.
#include <iostream>

int main() {
  std::cout << "nyra-axo demo\n";
  return 0;
}
