// A modular application: it requires the API by the module name in veskline.jar's manifest.
module consumer {
    requires veskline;
}
