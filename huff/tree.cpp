/*
 * Builds one Huffman tree in a fixed order: heap_fill puts the numbers of the nonzero-count nodes
 * in a min-heap keyed by freq, and build_tree repeatedly pops two nodes, joins them under a new
 * node numbered from counter, and pushes the new node back. The freqs must be in the nodes before
 * heap_fill, and counter must start at the alphabet size.
 */
#include "huff/tree.h"

#include <utility>

namespace zubo {

namespace {

std::int32_t freq_of(std::span<const HuffNode> nodes, std::int32_t node) {
  return nodes[static_cast<std::size_t>(node)].freq;
}

// On equal counts an item stays where it is, and of two equal children the
// left one is taken.
void sift_down(NodeHeap& heap, std::span<const HuffNode> nodes, std::int32_t i) {
  auto item = [&](std::int32_t k) -> std::int32_t& { return heap.items[static_cast<std::size_t>(k)]; };
  for (;;) {
    std::int32_t j = 2 * i + 1;
    if (j >= heap.count) return;
    // Strict less-than: the right child wins only when smaller.
    if (j + 1 < heap.count && freq_of(nodes, item(j + 1)) < freq_of(nodes, item(j))) ++j;
    if (!(freq_of(nodes, item(i)) > freq_of(nodes, item(j)))) return;
    std::swap(item(i), item(j));
    i = j;
  }
}

}  // namespace

void heap_build(NodeHeap& heap, std::span<const HuffNode> nodes) {
  // Starting at count/2 reaches every parent; a leaf there returns at once.
  for (std::int32_t p = heap.count / 2; p >= 0; --p) sift_down(heap, nodes, p);
}

std::int32_t heap_pop(NodeHeap& heap, std::span<const HuffNode> nodes) {
  std::int32_t top = heap.items[0];
  --heap.count;
  // The last item fills the root and sinks; count must be at least 1.
  heap.items[0] = heap.items[static_cast<std::size_t>(heap.count)];
  sift_down(heap, nodes, 0);
  return top;
}

void heap_push(NodeHeap& heap, std::int32_t node, std::span<const HuffNode> nodes) {
  std::int32_t j = heap.count++;
  heap.items[static_cast<std::size_t>(j)] = node;
  while (j > 0) {
    std::int32_t p = (j - 1) / 2;
    auto& child = heap.items[static_cast<std::size_t>(j)];
    auto& parent = heap.items[static_cast<std::size_t>(p)];
    // An equal count stops the climb, so ties never swap.
    if (!(freq_of(nodes, child) < freq_of(nodes, parent))) return;
    std::swap(child, parent);
    j = p;
  }
}

void heap_fill(NodeHeap& heap, std::span<const HuffNode> nodes, std::int32_t symbols, std::int32_t& counter) {
  heap.count = 0;
  for (std::int32_t s = 0; s < symbols; ++s)
    if (freq_of(nodes, s) != 0) heap.items[static_cast<std::size_t>(heap.count++)] = s;
  // A lone symbol, say 65, is paired with the zero-count extra node counter, so the heap holds two
  // items.
  if (heap.count == 1) heap.items[static_cast<std::size_t>(heap.count++)] = counter++;
  heap_build(heap, nodes);
}

std::int32_t build_tree(NodeHeap& heap, std::span<HuffNode> nodes, std::int32_t& counter) {
  while (heap.count > 1) {
    std::int32_t a = heap_pop(heap, nodes);
    std::int32_t b = heap_pop(heap, nodes);
    // The first pop, the smaller count, becomes the left child.
    std::int32_t n = counter++;
    HuffNode& node = nodes[static_cast<std::size_t>(n)];
    node.left = a;
    node.right = b;
    node.freq = freq_of(nodes, a) + freq_of(nodes, b);
    heap_push(heap, n, nodes);
  }
  // An empty heap returns its first slot, which is 0: the tree is leaf 0.
  return heap.items[0];
}

}  // namespace zubo
