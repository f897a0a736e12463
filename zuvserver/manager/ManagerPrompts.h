#pragma once

#include <string>

class QWidget;

namespace zuv
{

// Every question and message box of the manager window passes through here, so that
// tests answer the questions and read the messages.
class IManagerPrompts
{
public:
    virtual ~IManagerPrompts() = default;
    // A confirmation with Yes and No; true for Yes.
    virtual bool Confirm(const std::string& text) = 0;
    // An information box with OK.
    virtual void Information(const std::string& text) = 0;
    // An error box with OK.
    virtual void Error(const std::string& text) = 0;
};

// The real boxes, modal to the parent window.
class TMessageBoxPrompts : public IManagerPrompts
{
public:
    explicit TMessageBoxPrompts(QWidget* parent) : FParent(parent) {}
    bool Confirm(const std::string& text) override;
    void Information(const std::string& text) override;
    void Error(const std::string& text) override;

private:
    QWidget* FParent;
};

} // namespace zuv
