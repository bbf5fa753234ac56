// The setters that the builders of types, events and functions share: the
// description text and tags of the entry being registered. They do nothing
// when the name was registered before.
#pragma once

#include <string>

namespace Kest {

template <typename Builder, typename Entry>
class DescribedBuilder {
 public:
  Builder& SetDescription(const std::string& text) {
    if (!alreadyRegistered_) description_->description = text;
    return Self();
  }
  // The empty text is ignored; tags may repeat.
  Builder& AddTag(const std::string& tag) {
    if (!alreadyRegistered_ && !tag.empty()) description_->tags.push_back(tag);
    return Self();
  }
  Builder& AddTags(const std::string& a, const std::string& b = {}, const std::string& c = {},
                   const std::string& d = {}) {
    return AddTag(a).AddTag(b).AddTag(c).AddTag(d);
  }

  Entry* Description() const { return description_; }
  bool AlreadyRegistered() const { return alreadyRegistered_; }

 protected:
  DescribedBuilder(Entry* description, bool alreadyRegistered)
      : description_(description), alreadyRegistered_(alreadyRegistered) {}

  Entry* description_;
  bool alreadyRegistered_;

 private:
  Builder& Self() { return static_cast<Builder&>(*this); }
};

}  // namespace Kest
