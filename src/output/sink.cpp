/*
 * Keeps the one shared SilentPrompt, made on first use and kept until the program exits.
 */
#include "output/sink.h"

SilentPrompt& SilentPrompt::Instance() {
  static SilentPrompt prompt;
  return prompt;
}
