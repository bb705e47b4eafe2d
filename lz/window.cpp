/*
 * Keeps every window position linked into the chain of its byte value and searches those chains
 * exhaustively. chain_remove finds the chain by the byte now at pos, so a position must be
 * unlinked before its window byte is overwritten.
 */
#include "lz/window.h"

namespace zubo {

void LzWindow::reset() {
  window.fill(0);
  chain_head.fill(NIL_POS);
  chain_link.fill(ChainLink{NIL_POS, NIL_POS});
}

void LzWindow::chain_insert(std::int32_t pos) {
  int b = window[static_cast<std::size_t>(pos)];
  chain_link[static_cast<std::size_t>(pos)].prev = NIL_POS;
  chain_link[static_cast<std::size_t>(pos)].next = chain_head[static_cast<std::size_t>(b)];
  // On an empty chain the head is NIL_POS, so this write lands in the spare record.
  chain_link[static_cast<std::size_t>(chain_head[static_cast<std::size_t>(b)])].prev = pos;
  chain_head[static_cast<std::size_t>(b)] = pos;
}

void LzWindow::chain_remove(std::int32_t pos) {
  int b = window[static_cast<std::size_t>(pos)];
  ChainLink& link = chain_link[static_cast<std::size_t>(pos)];
  if (chain_head[static_cast<std::size_t>(b)] == pos) chain_head[static_cast<std::size_t>(b)] = link.next;
  // At the head or the tail these writes go to the spare record.
  chain_link[static_cast<std::size_t>(link.prev)].next = link.next;
  chain_link[static_cast<std::size_t>(link.next)].prev = link.prev;
  link.prev = NIL_POS;
  link.next = NIL_POS;
}

std::int32_t LzWindow::find_match(std::int32_t pos, std::int32_t& match_pos) const {
  constexpr std::int32_t MASK = WINDOW_SIZE - 1;
  std::int32_t best = 0;
  for (std::int32_t q = chain_head[window[static_cast<std::size_t>(pos)]]; q != NIL_POS;
       q = chain_link[static_cast<std::size_t>(q)].next) {
    // Offset 0 needs no compare: every position of the chain holds the byte.
    std::int32_t i = 1;
    // Example: with q = cur_pos - 3, j reaches cur_pos at i = 3, so the match stops at its
    // distance.
    for (;;) {
      std::int32_t j = (q + i) & MASK;
      if (j == cur_pos) break;  // a match never runs into the bytes it codes
      if (window[static_cast<std::size_t>((pos + i) & MASK)] != window[static_cast<std::size_t>(j)]) break;
      if (++i == MAX_MATCH) break;
    }
    // Every candidate yields at least 1, so a non-empty chain always sets match_pos.
    if (i > best) {  // strictly longer: among equals the nearest stays
      best = i;
      match_pos = q;
    }
  }
  return best;
}

}  // namespace zubo
