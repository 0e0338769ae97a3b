import QtQuick
import QtQuick.Window
import QtWebView

// The main window: fixed size, no maximise button, the page's own background colour so
// nothing white shows before the page paints. Closing asks the shell (which hides instead).
Window {
    id: root
    property url startUrl
    title: "Tavrel"
    width: 380
    height: 700
    minimumWidth: 380
    maximumWidth: 380
    minimumHeight: 700
    maximumHeight: 700
    color: "#F5F7FB"
    visible: false
    flags: Qt.Window | Qt.WindowTitleHint | Qt.WindowSystemMenuHint | Qt.WindowMinimizeButtonHint
           | Qt.WindowCloseButtonHint | Qt.CustomizeWindowHint

    onClosing: (close) => { close.accepted = !closeGuard.cancelClose() }

    function announceVisible() {
        view.runJavaScript("document.dispatchEvent(new Event('visibilitychange'))")
    }

    // The web view paints white until its page does: it stays transparent until the page
    // has loaded, so the window's own colour shows instead.
    WebView {
        id: view
        property bool loaded: false
        anchors.fill: parent
        url: root.startUrl
        opacity: loaded ? 1 : 0
        onLoadingChanged: (request) => {
            if (request.status === WebView.LoadSucceededStatus) loaded = true
        }
    }
}
