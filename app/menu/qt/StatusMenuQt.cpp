#include "app/menu/qt/StatusMenuQt.h"

#include <QGuiApplication>
#include <QKeyEvent>
#include <QKeySequence>
#include <QPainter>
#include <QWidgetAction>
#include <algorithm>
#include <filesystem>
#include <QPixmap>
#include <QScreen>
#include <QTimer>
#include <cstdio>
#include <QPointer>
#include <QUrl>
#include <ctime>
#include <chrono>
#include <thread>

#include "platform/executor/MainExecutor.h"

namespace ferrowave {

namespace {

const std::string kNotAvailable = "not available";

// Work that may block (the Pi, SSH, the radio, files) runs off the main thread: on `queue` when
// one is given (the refresh that comes every few seconds reuses one thread), else on a thread of
// its own (what the user starts). Its answer comes back on the main thread only while the menu
// still exists.
template <typename Work, typename Done>
void offMain(const std::shared_ptr<StatusMenuQt::OffMainWork>& inFlight, QPointer<StatusMenuQt> menu, Work work,
             Done done, SerialQueue* queue = nullptr) {
    {
        std::lock_guard lock(inFlight->mutex);
        ++inFlight->running;
    }
    auto run = [inFlight, menu, work = std::move(work), done = std::move(done)]() mutable {
        auto result = work();
        {
            std::lock_guard lock(inFlight->mutex);
            --inFlight->running;
            inFlight->finished.notify_all();
        }
        mainExecutor().post([menu, done = std::move(done), result = std::move(result)]() mutable {
            if (menu) done(*menu, std::move(result));
        });
    };
    if (queue != nullptr) {
        // SerialQueue takes a copyable function; the work is moved in through a shared holder.
        auto holder = std::make_shared<decltype(run)>(std::move(run));
        queue->async([holder] { (*holder)(); });
        return;
    }
    std::thread(std::move(run)).detach();
}

// The lines of a multi-line item, each drawn and sized as a menu item of its own with the
// item's state (enabled, highlighted). Mouse events go through to the menu, which highlights and
// triggers the item as any other.
class MenuLines : public QWidget {
public:
    MenuLines(StatusQMenu* menu, QAction* action) : QWidget(menu), menu_(menu), action_(action) {
        setAttribute(Qt::WA_TransparentForMouseEvents, true);
        QObject::connect(action, &QAction::changed, this, [this] {
            updateGeometry();
            update();
        });
    }
    QSize sizeHint() const override {
        QSize total(0, 0);
        for (const QString& line : lines()) {
            const QSize s = lineSize(line);
            total.setWidth(std::max(total.width(), s.width()));
            total.rheight() += s.height();
        }
        return total;
    }
    QSize minimumSizeHint() const override { return sizeHint(); }

protected:
    void paintEvent(QPaintEvent*) override {
        QPainter painter(this);
        const bool active = menu_->activeAction() == action_ && action_->isEnabled();
        int y = 0;
        for (const QString& line : lines()) {
            QStyleOptionMenuItem o = option(line);
            const int height = lineSize(line).height();
            o.rect = QRect(0, y, width(), height);
            if (active)
                o.state |= QStyle::State_Selected;
            else
                o.state &= ~QStyle::State_Selected;
            style()->drawControl(QStyle::CE_MenuItem, &o, &painter, menu_);
            y += height;
        }
    }

private:
    QStringList lines() const { return action_->text().split(QLatin1Char('\n')); }
    QStyleOptionMenuItem option(const QString& line) const {
        QStyleOptionMenuItem o;
        menu_->itemStyle(&o, action_);
        o.text = line;
        o.menuItemType = QStyleOptionMenuItem::Normal;
        o.checkType = QStyleOptionMenuItem::NotCheckable;
        return o;
    }
    QSize lineSize(const QString& line) const {
        const QStyleOptionMenuItem o = option(line);
        const QFontMetrics metrics(o.font);
        return style()->sizeFromContents(QStyle::CT_MenuItem, &o,
                                         metrics.size(Qt::TextShowMnemonic | Qt::TextSingleLine, line), menu_);
    }

    StatusQMenu* menu_;
    QAction* action_;
};

// The property that keeps an item's true title beside the text Qt draws from.
constexpr const char* kTitle = "title";

// Qt reads "&" in an item's text as the mark of a keyboard accelerator: "Tom & Jerry" would be
// drawn "Tom _Jerry". Titles carry network, vendor and sensor names, notes and errors as they
// come, so every "&" is doubled, which Qt draws as one. The menu's own items use no accelerator
// marks (their keys are shortcuts), so this holds for every title.
void setTitle(QAction* action, const std::string& title) {
    const QString text = QString::fromStdString(title);
    action->setProperty(kTitle, text);
    QString drawn = text;
    drawn.replace(QLatin1Char('&'), QStringLiteral("&&"));
    action->setText(drawn);
}

MenuServices quitOnly(std::function<void()> quit) {
    MenuServices services;
    services.quit = std::move(quit);
    return services;
}

}  // namespace

void StatusQMenu::keyPressEvent(QKeyEvent* event) {
    const auto above = [](QMenu* m) { return qobject_cast<QMenu*>(m->parentWidget()); };
    for (QMenu* m = this; m != nullptr; m = above(m)) {
        for (QAction* action : m->actions()) {
            const auto shortcuts = action->shortcuts();
            const bool matches = std::any_of(shortcuts.begin(), shortcuts.end(), [event](const QKeySequence& key) {
                return key.count() == 1 && key[0] == event->keyCombination();
            });
            if (!matches || !action->isVisible() || !action->isEnabled()) continue;
            event->accept();
            // As a click: the open menus close first, then the item acts.
            for (QMenu* open = this; open != nullptr; open = above(open)) open->hide();
            action->trigger();
            return;
        }
    }
    QMenu::keyPressEvent(event);
}

StatusMenuQt::StatusMenuQt(bool scannerRunning, std::uint16_t port, std::function<Json()> scan,
                           MenuServices services, std::shared_ptr<MenuPlatform> platform)
    : model_(scannerRunning, port, std::move(scan)), services_(std::move(services)), platform_(std::move(platform)) {
    // Every enabled state is exactly what the model says; nothing is enabled behind its back.
    menu_.setObjectName(QStringLiteral("statusMenu"));
    build(&menu_, menuLayout());
    connect(&menu_, &QMenu::aboutToShow, this, [this] { refresh(); });
    refresh();
}

StatusMenuQt::StatusMenuQt(bool scannerRunning, std::uint16_t port, std::function<Json()> scan,
                           std::function<void()> quit)
    : StatusMenuQt(scannerRunning, port, std::move(scan), quitOnly(std::move(quit)), nullptr) {}

StatusMenuQt::~StatusMenuQt() {
    *alive_ = false;
    // Every such work item is bounded (pairing over SSH, the longest, by 12 s); the bound here
    // only keeps a quit from hanging should one not be.
    std::unique_lock lock(offMain_->mutex);
    const bool done =
        offMain_->finished.wait_for(lock, std::chrono::seconds(20), [this] { return offMain_->running == 0; });
    // A collection that is still running keeps its thread; joining it would hang the quit.
    if (!done) (void)collectQueue_.release();
}

void StatusMenuQt::build(StatusQMenu* into, const std::vector<MenuItemSpec>& items) {
    for (const auto& spec : items) {
        if (spec.separator()) {
            into->addSeparator();
            continue;
        }
        QAction* action = nullptr;
        if (spec.multiline) {
            auto* lines = new QWidgetAction(into);
            lines->setDefaultWidget(new MenuLines(into, lines));
            into->addAction(lines);
            action = lines;
        } else {
            action = into->addAction(QString());
        }
        setTitle(action, spec.title);
        action->setObjectName(QString::fromStdString(spec.name));
        action->setEnabled(spec.enabled);
        if (!spec.key.empty()) {
            // The key drawn beside the item, and the same key with Ctrl, the quit key of Linux
            // desktops (Ctrl+Q); both act while the menu is open.
            const QString key = QString::fromStdString(spec.key);
            action->setShortcuts({QKeySequence(key), QKeySequence(QStringLiteral("Ctrl+") + key)});
        }
        if (spec.url) action->setData(QString::fromStdString(*spec.url));
        if (spec.action == MenuAction::toggleReadings || spec.action == MenuAction::toggleRemoteScans ||
            spec.action == MenuAction::toggleLogin)
            action->setCheckable(true);
        items_[spec.name] = action;
        actions_[action] = spec.action;
        connect(action, &QAction::triggered, this, [this, action] { trigger(actions_[action], action); });
        if (!spec.submenu.empty()) {
            // Parented, so that the whole menu is one object tree.
            auto sub = std::make_unique<StatusQMenu>(QString::fromStdString(spec.title), &menu_);
            sub->setObjectName(QString::fromStdString(spec.name + " menu"));
            build(sub.get(), spec.submenu);
            action->setMenu(sub.get());
            submenus_.push_back(std::move(sub));
        }
    }
}

std::string StatusMenuQt::title(const QAction* action) {
    return action->property(kTitle).toString().toStdString();
}

void StatusMenuQt::popUp(const QPoint& at) {
    if (!menu_.isVisible()) menu_.popup(at);
}

QAction* StatusMenuQt::item(const std::string& name) const {
    auto found = items_.find(name);
    return found == items_.end() ? nullptr : found->second;
}

bool StatusMenuQt::exportOver(const QDBusConnection& connection, const QString& path) {
    // A panel about to draw the menu (dbusmenu's AboutToShow) gets it current.
    auto server = std::make_unique<DbusMenuServer>(&menu_, &StatusMenuQt::title, [this] { refresh(); });
    if (!server->serve(connection, path)) return false;
    exported_ = std::move(server);
    return true;
}

void StatusMenuQt::refresh() {
    apply();
    collect();
}

void StatusMenuQt::collect() {
    if (!services_.collect) return;
    if (collecting_) {
        collectAgain_ = true;
        return;
    }
    collecting_ = true;
    offMain(offMain_, QPointer<StatusMenuQt>(this), [collect = services_.collect] { return collect(); },
            [](StatusMenuQt& self, MenuSnapshot snapshot) {
                self.snapshot_ = std::move(snapshot);
                self.collecting_ = false;
                ++self.snapshotsApplied_;
                self.apply();
                if (self.collectAgain_) {
                    self.collectAgain_ = false;
                    self.collect();
                }
            },
            collectQueue_.get());
}

void StatusMenuQt::apply() {
    MenuInputs in;
    in.scannerRunning = model_.scannerRunning();
    in.port = model_.port();
    if (auto scan = StatusMenu::lastScan())
        in.lastScan = MenuInputs::LastScan{std::chrono::system_clock::to_time_t(scan->time), scan->networkCount};
    in.scanning = scanning_;
    in.pi = services_.piState ? services_.piState() : PiMenuState::notPluggedIn;
    static_cast<MenuReadings&>(in) = snapshot_;
    // The last reconciliation's failure lives on the main thread and wins over the agent's line.
    if (auto failure = services_.readingsFailure ? services_.readingsFailure() : std::nullopt)
        in.readingsStatus = *failure;
    in.note = services_.note ? services_.note() : std::string();
    in.radioBusy = services_.radioBusy && services_.radioBusy();
    in.setupText = services_.setupText ? services_.setupText() : std::string();

    MenuView view = computeMenu(in, snapshot_.vendors);
    currentDetails_ = view.details;
    for (const auto& [name, state] : view.items) {
        QAction* action = item(name);
        if (!action) continue;
        setTitle(action, state.title);
        action->setEnabled(state.enabled);
        if (action->isCheckable()) action->setChecked(state.checked);
        action->setVisible(state.visible);
        actions_[action] = state.action;
    }
    if (exported_) exported_->sync();
    if (!dumpFile_.empty()) dump(false);
}

void StatusMenuQt::dumpTo(std::string file, std::string screenshot, std::function<QRect()> tray) {
    dumpFile_ = std::move(file);
    screenshotFile_ = std::move(screenshot);
    trayGeometry_ = std::move(tray);
    connect(&menu_, &QMenu::aboutToShow, this, [this] {
        QTimer::singleShot(400, this, [this] { dump(true); });
    });
    connect(&menu_, &QMenu::aboutToHide, this, [this] {
        screenshotTaken_ = false;
        // Once it is gone, so that the file never shows a closed menu as open.
        QTimer::singleShot(100, this, [this] { dump(false); });
    });
    // A submenu opened shows where its items are drawn, and on the screenshot.
    for (const auto& sub : submenus_)
        connect(sub.get(), &QMenu::aboutToShow, this, [this] {
            QTimer::singleShot(400, this, [this] { dump(true); });
        });
    // The tray places the icon some time after it is shown, and may move it later: the file
    // follows, so that whoever reads it finds the icon where it is.
    trayWatch_ = new QTimer(this);
    connect(trayWatch_, &QTimer::timeout, this, [this] {
        if (trayGeometry_ && trayGeometry_() != dumpedTray_) dump(false);
    });
    trayWatch_->start(250);
    dump(false);
}

void StatusMenuQt::dump(bool shown) {
    auto rect = [](const QRect& r) { return Json::array({r.x(), r.y(), r.width(), r.height()}); };
    Json items = Json::array();
    for (QAction* a : menu_.findChildren<QAction*>()) {
        if (a->objectName().isEmpty()) continue;
        Json item{{"name", a->objectName().toStdString()},
                  {"title", title(a)},
                  {"text", a->text().toStdString()},  // what Qt draws from, accelerator marks and all
                  {"enabled", a->isEnabled()},
                  {"visible", a->isVisible()},
                  {"checkable", a->isCheckable()},
                  {"checked", a->isChecked()},
                  {"shortcut", a->shortcut().toString().toStdString()}};
        if (auto* parent = qobject_cast<QMenu*>(a->parent())) {
            item["parent"] = parent->objectName().toStdString();
            if (parent->isVisible()) {
                QRect r = parent->actionGeometry(a);
                item["geometry"] = rect(QRect(parent->mapToGlobal(r.topLeft()), r.size()));
            }
        }
        items.push_back(item);
    }
    Json out{{"menuVisible", menu_.isVisible()}, {"items", items}, {"snapshots", snapshotsApplied_}};
    if (trayGeometry_) {
        dumpedTray_ = trayGeometry_();
        out["tray"] = rect(dumpedTray_);
    }
    if (shown && menu_.isVisible() && !screenshotFile_.empty())
        if (QScreen* screen = QGuiApplication::primaryScreen())
            screenshotTaken_ = screen->grabWindow(0).save(QString::fromStdString(screenshotFile_), "PNG");
    out["screenshot"] = screenshotTaken_;
    // Written beside and renamed, so that a reader never sees half of it.
    const std::string temp = dumpFile_ + ".tmp";
    if (FILE* f = std::fopen(temp.c_str(), "w")) {
        const std::string text = out.dump(1);
        bool ok = std::fwrite(text.data(), 1, text.size(), f) == text.size();
        ok = std::fclose(f) == 0 && ok;
        if (ok) std::rename(temp.c_str(), dumpFile_.c_str());
    }
}

void StatusMenuQt::trigger(MenuAction action, QAction* sender) {
    auto open = [this](const std::string& url) {
        if (platform_) platform_->open(url);
    };
    switch (action) {
        case MenuAction::none: break;
        case MenuAction::pairConnectedPi: pairConnectedPi(); break;
        case MenuAction::pairPi: pairPi(); break;
        case MenuAction::openWeb: {
            QVariant data = sender ? sender->data() : QVariant();
            if (data.typeId() != QMetaType::QString) break;
            QUrl url(data.toString(), QUrl::StrictMode);
            if (!url.isValid() || url.scheme().isEmpty()) break;
            open(data.toString().toStdString());
            break;
        }
        case MenuAction::openCapture:
            if (services_.openCapture) services_.openCapture();
            break;
        case MenuAction::pairTessaly: {
            if (!platform_) break;
            auto code = platform_->askCode("Pair Tessaly sensor", services_.pairingPrompt ? services_.pairingPrompt() : "",
                                           "5TB-9XE", 240);
            // The poller normalises the code and reports the outcome in its notes.
            if (code && services_.pairTessaly) services_.pairTessaly(*code);
            break;
        }
        case MenuAction::openSensorLog: openSensorLog(); break;
        case MenuAction::toggleReadings: toggleReadings(); break;
        case MenuAction::stopOtherCopies: stopOtherCopies(); break;
        case MenuAction::toggleRemoteScans: toggleRemoteScans(); break;
        case MenuAction::scanNow: scanNow(); break;
        case MenuAction::copyDetails: copyDetails(); break;
        case MenuAction::sendFeedback: sendFeedback(); break;
        case MenuAction::toggleLogin: toggleLogin(); break;
        case MenuAction::showAbout:
            if (platform_) platform_->about("Ferrowave", services_.appVersion.value_or(""), services_.build.value_or(""),
                                            "by Quillfen");
            break;
        case MenuAction::quit:
            if (services_.quit) services_.quit();
            break;
    }
    // A checkable item toggles itself when clicked; the model decides its mark.
    if (action != MenuAction::quit) apply();
}

void StatusMenuQt::openSensorLog() {
    if (!services_.sensorLog || !platform_) return;
    const std::string log = services_.sensorLog();
    // The desktop's opener shows nothing at all for a file that is not there; the agent writes
    // its log with its first reading.
    std::error_code ec;
    if (!std::filesystem::is_regular_file(log, ec)) {
        platform_->alert("No sensor log yet",
                         "The Tessaly sensor writes its log once it has taken a reading: " + log);
        return;
    }
    platform_->open(log);
}

void StatusMenuQt::pairConnectedPi() {
    if (!services_.pairConnectedPi) return;
    QAction* connectItem = item("piConnectItem");
    connectItem->setEnabled(false);
    offMain(offMain_, QPointer<StatusMenuQt>(this), [pair = services_.pairConnectedPi] { return pair(); },
            [](StatusMenuQt& self, PiBridgeResponse response) {
                self.item("piConnectItem")->setEnabled(true);
                self.refresh();
                if (!self.platform_) return;
                if (response.status == 200)
                    self.platform_->alert("WLAN Pi paired", "Return to Scopelle and choose WLAN Pi.");
                else
                    self.platform_->alert("WLAN Pi needs pairing",
                                          "Connect the Pi and complete walkora SSH setup on this computer, then try again. "
                                          "If your Pi shows a 6 digit code, use Enter code instead.");
            });
}

void StatusMenuQt::pairPi() {
    if (!platform_ || !services_.pairPi) return;
    auto typed = platform_->askCode("Pair WLAN Pi", "Enter the 6 digit code shown on WLAN Pi.", "6 digit code", 180);
    if (!typed) return;
    std::string code = *typed;
    const char* space = " \t\n\r\v\f";
    code.erase(0, code.find_first_not_of(space) == std::string::npos ? code.size() : code.find_first_not_of(space));
    code.erase(code.find_last_not_of(space) + 1);
    offMain(offMain_, QPointer<StatusMenuQt>(this), [pair = services_.pairPi, code] { return pair(code); },
            [](StatusMenuQt& self, PiBridgeResponse response) {
                self.refresh();
                if (response.status >= 200 && response.status <= 299) return;
                std::string message = "Check the code and cable, then try again.";
                Json body = Json::parse(response.body, nullptr, false);
                if (body.is_object() && body.contains("error") && body["error"].is_string())
                    message = body["error"].get<std::string>();
                if (self.platform_) self.platform_->alert("WLAN Pi pairing failed", message);
            });
}

void StatusMenuQt::scanNow() {
    if (!model_.scannerRunning() || scanning_ || (services_.radioBusy && services_.radioBusy())) return;
    scanning_ = true;
    refresh();
    // The scanner records a successful scan itself; the payload is not needed here.
    offMain(offMain_, QPointer<StatusMenuQt>(this), [scan = model_.scanFunction()] { return scan(); },
            [](StatusMenuQt& self, Json) {
                self.scanning_ = false;
                self.refresh();
            });
}

void StatusMenuQt::copyDetails() {
    if (!currentDetails_ || (services_.radioBusy && services_.radioBusy()) || !platform_) return;
    std::string system = services_.systemVersion ? services_.systemVersion() : kNotAvailable;
    platform_->copy(MenuStatus::detailsText(*currentDetails_, std::time(nullptr), MenuStatus::TimeZone::local(),
                                            services_.appVersion.value_or(kNotAvailable),
                                            services_.build.value_or(kNotAvailable), system));
}

void StatusMenuQt::sendFeedback() {
    if (!platform_) return;
    std::string system = services_.systemVersion ? services_.systemVersion() : kNotAvailable;
    if (auto url = MenuStatus::feedbackURL(services_.appVersion.value_or("1.0"), services_.build.value_or("7"), system))
        platform_->open(*url);
}

void StatusMenuQt::toggleReadings() {
    if (services_.setSending && services_.sending) {
        // Switching off ends with systemctl, off the main thread; its refusal comes back here.
        auto finished = [menu = QPointer<StatusMenuQt>(this)](std::optional<std::string> error) {
            if (!menu) return;
            if (error && menu->platform_) menu->platform_->alert("Readings could not be switched", *error);
            menu->refresh();
        };
        try {
            services_.setSending(!services_.sending(), finished);
        } catch (const std::exception& e) {
            if (platform_) platform_->alert("Readings could not be switched", e.what());
        }
    }
    refresh();
}

void StatusMenuQt::stopOtherCopies() {
    if (!services_.stray || !services_.stopStray) return;
    auto stray = services_.stray();
    if (stray.empty()) return;
    bool confirmed = platform_ && platform_->confirm("Stop other Tessaly sensor copies?", strayDialogText(stray),
                                                     "Stop copies", "Cancel");
    services_.stopStray(stray, confirmed);
    refresh();
}

void StatusMenuQt::toggleRemoteScans() {
    if (services_.setAllowed && services_.allowed) {
        services_.setAllowed(!services_.allowed());
        if (services_.allowed() && services_.requestLocation) services_.requestLocation();
    }
    refresh();
}

void StatusMenuQt::toggleLogin() {
    if (services_.setLoginEnabled && services_.loginEnabled) {
        try {
            services_.setLoginEnabled(!services_.loginEnabled());
        } catch (const std::exception& e) {
            if (platform_) platform_->alert("Start at login could not be changed", e.what());
        }
    }
    refresh();
}

}  // namespace ferrowave
