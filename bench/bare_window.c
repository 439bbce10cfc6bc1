/* The floor bench/start compares the program with: a GTK window holding one web view that shows
 * a small page served from memory, and nothing else. It prints the same lines as the program does
 * with ORVEL_START_TIMES=1, at the page's commit and at its load. */
#include <stdio.h>

#include <gtk/gtk.h>
#include <webkit2/webkit2.h>

static const char PAGE[] =
    "<!DOCTYPE html><html lang=\"fr\"><head><meta charset=\"UTF-8\"><title>Fenêtre nue</title>"
    "<style>body{font-family:sans-serif;margin:2em}</style></head>"
    "<body><h1>Fenêtre nue</h1><p>Une petite page, pour mesurer.</p></body></html>";

static void serve_page(WebKitURISchemeRequest* request, gpointer unused) {
    (void)unused;
    GInputStream* stream = g_memory_input_stream_new_from_data(PAGE, sizeof PAGE - 1, NULL);
    webkit_uri_scheme_request_finish(request, stream, sizeof PAGE - 1, "text/html");
    g_object_unref(stream);
}

static void print_load_time(WebKitWebView* view, WebKitLoadEvent event, gpointer unused) {
    (void)view;
    (void)unused;
    if (event != WEBKIT_LOAD_COMMITTED && event != WEBKIT_LOAD_FINISHED) return;
    fprintf(stderr, "[bare-window] start-time %s %lld\n", event == WEBKIT_LOAD_COMMITTED ? "commit" : "load",
            (long long)g_get_real_time());
}

int main(int argc, char** argv) {
    gtk_init(&argc, &argv);
    GtkWidget* window = gtk_window_new(GTK_WINDOW_TOPLEVEL);
    gtk_window_set_title(GTK_WINDOW(window), "bare-window");
    gtk_window_set_default_size(GTK_WINDOW(window), 800, 600);

    WebKitWebContext* context = webkit_web_context_get_default();
    webkit_web_context_register_uri_scheme(context, "bare", serve_page, NULL, NULL);
    GtkWidget* view = webkit_web_view_new_with_context(context);
    g_signal_connect(view, "load-changed", G_CALLBACK(print_load_time), NULL);
    g_signal_connect(window, "destroy", G_CALLBACK(gtk_main_quit), NULL);
    gtk_container_add(GTK_CONTAINER(window), view);
    gtk_widget_show_all(window);
    webkit_web_view_load_uri(WEBKIT_WEB_VIEW(view), "bare://page/index.html");
    gtk_main();
    return 0;
}
