// A visitor made of lambdas, one per alternative, for std::visit over the variants the
// modules hold (errors, edit operations).
#pragma once

namespace lumetto {

template <class... F>
struct Overloaded : F... {
  using F::operator()...;
};
template <class... F>
Overloaded(F...) -> Overloaded<F...>;

}  // namespace lumetto
