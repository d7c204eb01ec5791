/*
 * Passes the arguments to UlratioMain, whose result becomes the exit code.
 */
#include "ulratio.h"

int main(int argc, char** argv) {
  return UlratioMain(argc, argv);
}
